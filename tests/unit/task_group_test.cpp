// The task group: every task it starts is stopped and joined at the end, a task that ignores the
// stop stays owned past the deadline until the group joins it, and a long run keeps no dead
// threads.
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vl {
namespace {

using namespace std::chrono_literals;

// Blocks until the token's stop is requested; true when it was.
bool wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  return never.wait(lock, stop, [] { return false; }) || stop.stop_requested();
}

long virtual_memory_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

TEST(TaskGroupTest, StopEndsEveryWaitingTaskAndJoinsItThenNoTaskStarts) {
  TaskGroup tasks;
  constexpr int TASKS = 16;
  std::atomic<int> stopped{0};
  for (int i = 0; i < TASKS; ++i) {
    ASSERT_TRUE(tasks.start([&](std::stop_token stop) {
      if (wait_for_stop(stop)) ++stopped;
    }));
  }
  EXPECT_TRUE(tasks.stop_and_join(30s));
  EXPECT_EQ(stopped, TASKS);  // joined: every task has finished by now

  // A refused task never runs, and what it captured is released at once.
  auto captured = std::make_shared<int>(0);
  auto refused = tasks.start([captured](std::stop_token) { ++*captured; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the launcher is ending");
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(*captured, 0);
}

// Tasks started from several threads, some from inside tasks, while the group stops: each start
// either runs its task before the join returns or is refused.
TEST(TaskGroupTest, StartsRacingTheStopEitherRunOrAreRefused) {
  for (int round = 0; round < 20; ++round) {
    TaskGroup tasks;
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> starters;
    for (int s = 0; s < 4; ++s) {
      starters.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          const bool started = tasks.start([&](std::stop_token) {
                                 ++ran;
                                 if (tasks.start([&](std::stop_token) { ++ran; })) ++accepted;
                               }).has_value();
          if (started) ++accepted;
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    ASSERT_TRUE(tasks.stop_and_join(30s)) << "round " << round;
    const int ran_at_join = ran;
    for (auto& starter : starters) starter.join();
    // Starts after the join are all refused; every accepted one ran before it returned.
    EXPECT_EQ(ran_at_join, ran.load()) << "round " << round;
    EXPECT_EQ(accepted.load(), ran.load()) << "round " << round;
  }
}

// A task held up outside every stop is never let go: the join gives up at the deadline and says
// so, the group still owns the task, and the group's end joins it.
TEST(TaskGroupTest, ATaskThatIgnoresTheStopStaysOwnedUntilTheGroupJoinsIt) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::optional<TaskGroup> tasks(std::in_place);
  ASSERT_TRUE(tasks->start([](std::stop_token stop) { wait_for_stop(stop); }));
  ASSERT_TRUE(tasks->start([released, &finished](std::stop_token) {
    released.wait();  // held up by something other than the network
    finished = true;
  }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(tasks->stop_and_join(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  EXPECT_FALSE(finished);

  std::jthread releaser([&release] { release.set_value(); });
  tasks.reset();  // returns only once the straggler has ended
  EXPECT_TRUE(finished);
}

// Waiting for the group to be idle stops nothing: it answers false while a task runs and true
// once every task has ended, and the group takes new tasks afterwards.
TEST(TaskGroupTest, WaitingUntilIdleStopsNoTask) {
  TaskGroup tasks;
  EXPECT_TRUE(tasks.wait_until_idle(0ms));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(tasks.start([released, &stopped](std::stop_token stop) {
    released.wait();
    stopped = stop.stop_requested();
  }));
  EXPECT_FALSE(tasks.wait_until_idle(50ms));
  release.set_value();
  EXPECT_TRUE(tasks.wait_until_idle(30s));
  EXPECT_FALSE(stopped);
  ASSERT_TRUE(tasks.start([](std::stop_token) {}));
  EXPECT_TRUE(tasks.stop_and_join(30s));
}

// A session starts a task for every call; threads that have ended must not pile up. Each
// unjoined thread would keep its whole stack mapped (8 MiB by default).
TEST(TaskGroupTest, EndedTasksAreJoinedAsNewOnesStart) {
  TaskGroup tasks;
  ASSERT_TRUE(tasks.start([](std::stop_token) {}));
  const long before = virtual_memory_kib();
  constexpr int TASKS = 400;
  for (int i = 0; i < TASKS; ++i) {
    std::promise<void> done;
    auto ended = done.get_future();
    ASSERT_TRUE(tasks.start([&done](std::stop_token) { done.set_value(); }));
    ended.wait();
  }
  const long grown_kib = virtual_memory_kib() - before;
  EXPECT_LT(grown_kib, TASKS * 8 * 1024 / 4) << "virtual memory grew by " << grown_kib << " KiB";
  EXPECT_TRUE(tasks.stop_and_join(30s));
}

}  // namespace
}  // namespace vl
