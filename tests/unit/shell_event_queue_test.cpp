// The window shell's queue of events on their way to the pages, and the one script that carries
// a batch of them.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell_gtk_event_queue.h"

namespace vl::platform::gtk {
namespace {

using nlohmann::json;

// The list that the script hands the page, read back as JSON.
json handed_list(const std::string& script) {
  const std::string head = "window.__VORLENIX_EMIT_BATCH__ && window.__VORLENIX_EMIT_BATCH__(";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with(");")) << script;
  return json::parse(script.substr(head.size(), script.size() - head.size() - 2));
}

TEST(EmitBatchScript, HandsEveryEventAsItsNameAndPayloadTextInOrder) {
  const std::vector<PendingEvent> events{
      {"vorlenix-launcher://install-progress/a", R"({"file":"x/\"q\".bin","current":1,"total":2})"},
      {"vorlenix-launcher://signed-in", "null"},
      {"vorlenix-launcher://install-progress/a", "{\"file\":\"line\\u2028sep </script>\",\"current\":2,\"total\":2}"},
      // Bytes from outside that are no UTF-8 still make a valid script.
      {"vorlenix-launcher://install-progress/\xff", "{\"file\":\"\xc3\"}"},
  };
  EXPECT_EQ(handed_list(emit_batch_script(events)),
            json::parse(R"([["vorlenix-launcher://install-progress/a","{\"file\":\"x/\\\"q\\\".bin\",\"current\":1,\"total\":2}"],
                            ["vorlenix-launcher://signed-in","null"],
                            ["vorlenix-launcher://install-progress/a","{\"file\":\"line\\u2028sep </script>\",\"current\":2,\"total\":2}"],
                            ["vorlenix-launcher://install-progress/\ufffd","{\"file\":\"\ufffd\"}"]])"));
  EXPECT_EQ(emit_batch_script({}), "");
}

TEST(EventQueue, AsksForOneDeliveryPerRunOfEventsAndHandsThemOverOldestFirst) {
  EventQueue queue;
  EXPECT_TRUE(queue.push({"a", "1"}));
  EXPECT_FALSE(queue.push({"b", "2"}));
  EXPECT_FALSE(queue.push({"a", "3"}));
  const auto taken = queue.take();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].name + taken[0].payload_json + taken[1].name + taken[1].payload_json + taken[2].name +
                taken[2].payload_json,
            "a1b2a3");
  EXPECT_TRUE(queue.take().empty());
  EXPECT_TRUE(queue.push({"c", "4"}));  // a new run asks again
}

// Download parts emit from their own threads while the event loop delivers, and the event loop
// looks at the queue only when a push asked it to: no event may be left behind or handed twice,
// and each part's events keep their order.
TEST(EventQueue, LosesNothingOfABurstFromSeveralThreads) {
  constexpr int PARTS = 4;
  constexpr int EVENTS = 20'000;
  EventQueue queue;
  std::mutex mutex;
  std::condition_variable asked;
  int requests = 0;
  bool producers_done = false;

  std::vector<std::vector<int>> received(PARTS);
  std::size_t batches = 0;
  std::thread loop([&] {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        asked.wait(lock, [&] { return requests > 0 || producers_done; });
        if (requests == 0) return;  // done, and nothing more was asked for
        --requests;
      }
      auto batch = queue.take();
      if (!batch.empty()) ++batches;
      for (const auto& event : batch) received[std::stoi(event.name)].push_back(std::stoi(event.payload_json));
    }
  });
  {
    std::vector<std::jthread> parts;
    for (int part = 0; part < PARTS; ++part) {
      parts.emplace_back([&, part] {
        for (int at = 0; at < EVENTS; ++at) {
          if (queue.push({std::to_string(part), std::to_string(at)})) {
            std::lock_guard lock(mutex);
            ++requests;
            asked.notify_one();
          }
        }
      });
    }
  }
  {
    std::lock_guard lock(mutex);
    producers_done = true;
    asked.notify_one();
  }
  loop.join();

  std::vector<int> expected(EVENTS);
  for (int at = 0; at < EVENTS; ++at) expected[at] = at;
  for (int part = 0; part < PARTS; ++part) EXPECT_EQ(received[part], expected) << "part " << part;
  EXPECT_TRUE(queue.take().empty());
  EXPECT_GE(batches, 1u);
}

}  // namespace
}  // namespace vl::platform::gtk
