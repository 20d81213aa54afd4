#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "support/runner_client.h"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

UniqueFd open_folder(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

std::chrono::microseconds cpu_time_of_process() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto total = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return total(usage.ru_utime) + total(usage.ru_stime);
}

TEST(FolderLockTest, SharedHoldersCoexistAnExclusiveOneExcludesEveryOtherAndOtherNamesNeverWait) {
  test::ScratchDir scratch;
  const auto folder = open_folder(scratch.path());
  struct Case {
    LockMode held;
    LockMode wanted;
    std::string wanted_name;
    bool waits;
  } cases[] = {
      {LockMode::shared, LockMode::shared, "demo", false},
      {LockMode::shared, LockMode::exclusive, "demo", true},
      {LockMode::exclusive, LockMode::shared, "demo", true},
      {LockMode::exclusive, LockMode::exclusive, "demo", true},
      {LockMode::exclusive, LockMode::exclusive, "other", false},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.held == LockMode::shared ? "shared" : "exclusive") + " then " +
                             (c.wanted == LockMode::shared ? "shared " : "exclusive ") + c.wanted_name;
    auto held = lock_file_beneath(folder.get(), "demo", c.held, {});
    ASSERT_TRUE(held) << name << ": " << held.error().message;
    // Another holder in the same process opens the file anew, as another process would.
    auto wanted = std::async(std::launch::async, [&] { return lock_file_beneath(folder.get(), c.wanted_name, c.wanted, {}); });
    EXPECT_EQ(wanted.wait_for(200ms) == std::future_status::timeout, c.waits) << name;
    held->release();
    ASSERT_EQ(wanted.wait_for(5s), std::future_status::ready) << name << ": not let in after the release";
    EXPECT_TRUE(wanted.get()) << name;
  }
}

// Waiting costs no CPU: the waiters block in the kernel. A stop request wakes every one of them
// at once, also one that had not yet begun to block.
TEST(FolderLockTest, ManyWaitersCostNoCpuAndAStopRequestEndsEachWait) {
  constexpr int WAITERS = 200;
  test::ScratchDir scratch;
  const auto folder = open_folder(scratch.path());
  auto held = lock_file_beneath(folder.get(), "demo", LockMode::exclusive, {});
  ASSERT_TRUE(held);
  std::stop_source stop;
  std::vector<std::future<Result<FolderLock>>> waiting;
  for (int i = 0; i < WAITERS; ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] {
      return lock_file_beneath(folder.get(), "demo", i % 2 ? LockMode::shared : LockMode::exclusive, stop.get_token());
    }));
  }
  std::this_thread::sleep_for(300ms);  // every waiter has begun
  const auto cpu_before = cpu_time_of_process();
  std::this_thread::sleep_for(1s);
  const auto spent = cpu_time_of_process() - cpu_before;
  EXPECT_LT(spent, 50ms) << WAITERS << " waiters spent " << spent.count() << " µs of CPU in a second";

  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  for (auto& wait : waiting) {
    ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
    auto result = wait.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the launcher is ending");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
  // Stopped before it begins: no wait at all.
  auto late = lock_file_beneath(folder.get(), "demo", LockMode::shared, stop.get_token());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "the launcher is ending");
}

TEST(FolderLockTest, TheLockFileIsNeverReachedThroughALinkAndMustBeARegularFile) {
  test::ScratchDir scratch;
  std::ofstream(scratch / "target") << "outside";
  fs::create_symlink(scratch / "target", scratch / "linked");
  fs::create_symlink(scratch / "made-outside", scratch / "dangling");
  fs::create_directory(scratch / "folder");
  const auto folder = open_folder(scratch.path());
  const std::pair<std::string, std::string> cases[] = {
      {"linked", system_error_text(ELOOP)},
      {"dangling", system_error_text(ELOOP)},
      {"folder", system_error_text(EISDIR)},
  };
  for (const auto& [name, error] : cases) {
    auto lock = lock_file_beneath(folder.get(), name, LockMode::exclusive, {});
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(lock.error().message, error) << name;
  }
  EXPECT_FALSE(fs::exists(scratch / "made-outside"));
  auto made = lock_file_beneath(folder.get(), "new", LockMode::shared, {});
  ASSERT_TRUE(made);
  EXPECT_EQ(fs::status(scratch / "new").permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace vl::platform
