#include "platform/folder_lock.h"

#include <gtest/gtest.h>

#include <future>

#include "support/runner_client.h"

namespace vl::platform {
namespace {

using namespace std::chrono_literals;

TEST(FolderLockTest, SharedHoldersCoexistAndAnExclusiveOneExcludesEveryOther) {
  test::ScratchDir scratch;
  struct Case {
    LockMode held;
    LockMode wanted;
    bool waits;
  } cases[] = {
      {LockMode::shared, LockMode::shared, false},
      {LockMode::shared, LockMode::exclusive, true},
      {LockMode::exclusive, LockMode::shared, true},
      {LockMode::exclusive, LockMode::exclusive, true},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.held == LockMode::shared ? "shared" : "exclusive") + " then " +
                             (c.wanted == LockMode::shared ? "shared" : "exclusive");
    auto held = lock_folder(scratch.path(), c.held, {});
    ASSERT_TRUE(held) << name << ": " << held.error().message;
    // Another holder in the same process opens the folder anew, as another process would.
    auto wanted = std::async(std::launch::async, [&] { return lock_folder(scratch.path(), c.wanted, {}); });
    EXPECT_EQ(wanted.wait_for(200ms) == std::future_status::timeout, c.waits) << name;
    held->release();
    ASSERT_EQ(wanted.wait_for(5s), std::future_status::ready) << name << ": not let in after the release";
    EXPECT_TRUE(wanted.get().has_value()) << name;
  }
}

TEST(FolderLockTest, AStopRequestEndsTheWaitAndAMissingFolderGivesTheSystemText) {
  test::ScratchDir scratch;
  auto held = lock_folder(scratch.path(), LockMode::exclusive, {});
  ASSERT_TRUE(held);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return lock_folder(scratch.path(), LockMode::shared, stop.get_token()); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "the launcher is ending");

  auto missing = lock_folder(scratch / "missing", LockMode::shared, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace vl::platform
