// Syncing what an install wrote: names that hold nothing of ours (absent, a link, a pipe without a
// reader) are passed over without waiting on them, and a missing file system fails with its text.
#include "utils/sync_to_disk.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/runner_client.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SyncToDisk, PassesOverNamesThatHoldNothingOfOursWithoutWaiting) {
  test::ScratchDir scratch;
  const fs::path folder = scratch / "app";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.bin") << "a";
  std::ofstream(scratch / "outside.bin") << "outside";
  fs::create_symlink(scratch / "outside.bin", folder / "link.bin");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0644), 0);

  const auto started = std::chrono::steady_clock::now();
  const auto synced = sync_files_and_folders(
      {folder / "a.bin", folder / "absent.bin", folder / "link.bin", folder / "pipe", folder / "absent/x.bin"},
      {folder / "sub", folder, folder / "absent"}, 4);
  EXPECT_TRUE(synced.has_value()) << synced.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "waited on the pipe";

  EXPECT_TRUE(sync_file_system_of(folder).has_value());
  const auto missing = sync_file_system_of(folder / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace vl
