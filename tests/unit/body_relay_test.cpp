// The relay between the thread that receives a body and the thread that writes it: every byte
// reaches the sink once, in order, in chunks no larger than its ring; a byte that waits is handed
// on without more bytes coming; what arrived before an early end is handed on; the receiver waits
// while the ring is full instead of the relay holding more; a sink's failure ends the relaying.
#include "aws/body_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vl {
namespace {

using namespace std::chrono_literals;

std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::minstd_rand generator(seed);
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// What the sink saw, read by the test while the relay's thread may still add to it.
class RecordingSink {
 public:
  ObjectBodySink sink() {
    return {
        .on_start = [this](std::int64_t length) -> Result<void> {
          std::lock_guard lock(mutex_);
          started_with_ = length;
          return {};
        },
        .on_chunk = [this](std::string_view chunk) -> Result<void> {
          std::lock_guard lock(mutex_);
          if (!started_with_) return fail("a chunk before the start");
          chunks_.emplace_back(chunk);
          changed_.notify_all();
          return {};
        },
    };
  }
  // Waits (at most ten seconds) until `bytes` have come; false if they did not.
  bool wait_for_bytes(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return received_locked().size() >= bytes; });
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_locked();
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::optional<std::int64_t> started_with() {
    std::lock_guard lock(mutex_);
    return started_with_;
  }

 private:
  std::string received_locked() const {
    std::string all;
    for (const auto& chunk : chunks_) all += chunk;
    return all;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::int64_t> started_with_;
  std::vector<std::string> chunks_;
};

// Feeds the body in pieces of the given sizes, as the object-store client would.
BodyRelay::Receive feed(const std::string& body, std::vector<std::size_t> pieces, Result<void> end = {}) {
  return [&body, pieces = std::move(pieces), end](const ObjectBodySink& relayed) -> Result<void> {
    if (auto started = relayed.on_start(static_cast<std::int64_t>(body.size())); !started) return started;
    std::size_t at = 0;
    for (std::size_t piece : pieces) {
      if (auto taken = relayed.on_chunk(std::string_view(body).substr(at, piece)); !taken) return taken;
      at += piece;
    }
    return end;
  };
}

std::vector<std::size_t> random_pieces(std::size_t total, std::size_t largest, unsigned seed) {
  std::minstd_rand generator(seed);
  std::vector<std::size_t> pieces;
  for (std::size_t left = total; left > 0;) {
    const std::size_t piece = std::min<std::size_t>(left, 1 + generator() % largest);
    pieces.push_back(piece);
    left -= piece;
  }
  return pieces;
}

TEST(BodyRelayTest, EveryByteReachesItsSinkOnceInOrderInChunksNoLargerThanTheRing) {
  struct Case {
    const char* name;
    BodyRelay::Bounds bounds;
    std::size_t body_bytes;
    std::size_t largest_piece;
  } cases[] = {
      {"pieces smaller than a chunk", {.ring_bytes = 64 << 10, .chunk_bytes = 16 << 10, .max_wait = 1ms}, 3 << 20, 5000},
      {"pieces larger than the ring", {.ring_bytes = 64 << 10, .chunk_bytes = 32 << 10, .max_wait = 1ms}, 3 << 20, 200 << 10},
      {"an odd ring size, so that chunks wrap", {.ring_bytes = 10007, .chunk_bytes = 4099, .max_wait = 1ms}, 1 << 20, 3000},
      {"the shipped bounds", {}, 24 << 20, 512 << 10},
  };
  for (const auto& c : cases) {
    BodyRelay relay(c.bounds);
    // Several bodies through one relay, as a part downloads its keys: each reaches its own sink.
    for (unsigned body_number = 0; body_number < 3; ++body_number) {
      const std::string body = patterned(c.body_bytes / (body_number + 1), body_number);
      RecordingSink recorder;
      const auto sink = recorder.sink();
      ASSERT_TRUE(relay.carry(sink, feed(body, random_pieces(body.size(), c.largest_piece, body_number))).has_value())
          << c.name;
      EXPECT_EQ(recorder.started_with(), static_cast<std::int64_t>(body.size())) << c.name;
      EXPECT_TRUE(recorder.received() == body) << c.name << ", body " << body_number;
      for (const auto& chunk : recorder.chunks()) {
        EXPECT_FALSE(chunk.empty()) << c.name;
        EXPECT_LE(chunk.size(), c.bounds.ring_bytes) << c.name;
      }
    }
  }
}

TEST(BodyRelayTest, AByteThatWaitsIsHandedOnWithoutMoreBytesComing) {
  // A slow link: each piece comes alone and the next only once the sink has the one before.
  BodyRelay relay;
  const std::string body = patterned(5 * 1000, 7);
  RecordingSink recorder;
  const auto sink = recorder.sink();
  const auto result = relay.carry(sink, [&](const ObjectBodySink& relayed) -> Result<void> {
    if (auto started = relayed.on_start(static_cast<std::int64_t>(body.size())); !started) return started;
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      if (auto taken = relayed.on_chunk(std::string_view(body).substr(at, 1000)); !taken) return taken;
      if (!recorder.wait_for_bytes(at + 1000)) return fail("piece " + std::to_string(at / 1000) + " was held");
    }
    return {};
  });
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto chunks = recorder.chunks();
  ASSERT_EQ(chunks.size(), 5u) << "one chunk per piece";
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_TRUE(chunks[i] == body.substr(i * 1000, 1000)) << i;
}

TEST(BodyRelayTest, WhatArrivedIsHandedOnWhenTheBodyEndsEarly) {
  // Bounds that would hold the bytes for an hour: only the end of the body hands them on.
  const BodyRelay::Bounds holding{.ring_bytes = 1 << 20, .chunk_bytes = 1 << 20, .max_wait = 1h};
  const std::string body = patterned(10'000, 3);
  struct Case {
    const char* name;
    Result<void> end;
  } cases[] = {
      {"stopped", fail("request was cancelled")},
      {"broken off", fail("response body stream failed: transfer closed")},
      {"complete", {}},
  };
  BodyRelay relay(holding);
  for (const auto& c : cases) {
    RecordingSink recorder;
    const auto sink = recorder.sink();
    const auto result = relay.carry(sink, feed(body, {1000, 4000, 5000}, c.end));
    EXPECT_EQ(result.has_value(), c.end.has_value()) << c.name;
    if (!result) EXPECT_EQ(result.error().message, c.end.error().message) << c.name;
    EXPECT_TRUE(recorder.received() == body) << c.name << ": handed on before the relay answered";
  }
}

TEST(BodyRelayTest, TheReceiverWaitsForRoomWhileTheSinkIsBusy) {
  const BodyRelay::Bounds bounds{.ring_bytes = 64 << 10, .chunk_bytes = 16 << 10, .max_wait = 1ms};
  BodyRelay relay(bounds);
  const std::string body = patterned(1 << 20, 5);
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::string written;
  const ObjectBodySink blocked_sink{
      .on_start = [](std::int64_t) -> Result<void> { return {}; },
      .on_chunk = [&](std::string_view chunk) -> Result<void> {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });  // a disk that does not take anything yet
        written.append(chunk);
        return {};
      },
  };
  std::atomic<std::size_t> accepted{0};
  std::thread receiving([&] {
    const auto result = relay.carry(blocked_sink, [&](const ObjectBodySink& relayed) -> Result<void> {
      for (std::size_t at = 0; at < body.size(); at += 4096) {
        if (auto taken = relayed.on_chunk(std::string_view(body).substr(at, 4096)); !taken) return taken;
        accepted += 4096;
      }
      return {};
    });
    EXPECT_TRUE(result.has_value());
  });

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (accepted < bounds.ring_bytes && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(accepted, bounds.ring_bytes) << "the ring takes what it has room for";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(accepted, bounds.ring_bytes) << "the ring grew past its size while the sink was busy";
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  receiving.join();
  EXPECT_TRUE(written == body);
}

TEST(BodyRelayTest, ASinkFailureEndsTheRelayingAndTheNextBodyStartsAfresh) {
  BodyRelay relay({.ring_bytes = 64 << 10, .chunk_bytes = 8 << 10, .max_wait = 1ms});
  const std::string body = patterned(1 << 20, 9);
  std::atomic<int> chunks{0};
  const ObjectBodySink failing{
      .on_start = [](std::int64_t) -> Result<void> { return {}; },
      .on_chunk = [&](std::string_view) -> Result<void> {
        ++chunks;
        return fail("No space left on device");
      },
  };
  std::size_t fed = 0;
  const auto result = relay.carry(failing, [&](const ObjectBodySink& relayed) -> Result<void> {
    for (; fed < body.size(); fed += 4096) {
      if (auto taken = relayed.on_chunk(std::string_view(body).substr(fed, 4096)); !taken) return taken;
    }
    return {};
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "No space left on device");
  EXPECT_EQ(chunks, 1) << "nothing is handed on after a failure";
  EXPECT_LT(fed, body.size()) << "the receiving side learnt of the failure";

  RecordingSink recorder;
  const auto sink = recorder.sink();
  ASSERT_TRUE(relay.carry(sink, feed(body, random_pieces(body.size(), 9000, 1))).has_value());
  EXPECT_TRUE(recorder.received() == body);
}

}  // namespace
}  // namespace vl
