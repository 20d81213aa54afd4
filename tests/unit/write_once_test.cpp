// The write-once cell: under contention one writer wins and every reader sees nothing or the whole
// value (meant for the thread sanitizer build as much as for the plain one); the value goes with
// the cell.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/write_once.h"

namespace vl {
namespace {

struct Payload {
  std::string text;
  std::vector<int> numbers;
};

TEST(WriteOnceTest, ConcurrentWritersAndReadersSeeOneWholeValue) {
  constexpr int WRITERS = 8;
  constexpr int READERS = 8;
  constexpr int ROUNDS = 50;
  static WriteOnce<Payload> cells[ROUNDS];
  for (int round = 0; round < ROUNDS; ++round) {
    auto& cell = cells[round];
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
      threads.emplace_back([&, w] {
        while (!go) std::this_thread::yield();
        const std::string text = "writer-" + std::to_string(w);
        if (cell.set(Payload{text, std::vector<int>(64, w)})) ++winners;
      });
    }
    for (int r = 0; r < READERS; ++r) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 1000; ++i) {
          const Payload* seen = cell.get();
          if (seen == nullptr) continue;
          // The writer's number is the text's last digit; a torn read would disagree.
          const int writer = seen->text.back() - '0';
          if (seen->numbers.size() != 64 || seen->numbers.front() != writer || seen->numbers.back() != writer) ++torn;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(torn, 0) << "round " << round;
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_FALSE(cell.set(Payload{"late", {}}));
    EXPECT_NE(cell.get()->text, "late");
  }
}

TEST(WriteOnceTest, TheValueGoesWithTheCellAndARefusedOneAtOnce) {
  auto shared = std::make_shared<int>(7);
  {
    WriteOnce<std::shared_ptr<int>> cell;
    ASSERT_TRUE(cell.set(shared));
    EXPECT_FALSE(cell.set(shared));
    EXPECT_EQ(shared.use_count(), 2);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace vl
