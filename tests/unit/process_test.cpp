#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/runner_client.h"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_when_present(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("END") != std::string::npos) return text;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Children of this process that have ended but were never reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == ::getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

TEST(ProcessTest, StartsWithTheExtraEnvironmentInItsFolderAndLeavesNoZombie) {
  test::ScratchDir scratch;
  const auto dir = scratch / "Program.app";
  fs::create_directories(dir);
  const auto program = dir / "Program.exe";
  std::ofstream(program) << "#!/bin/sh\n{ pwd; echo \"$VORLENIX_APP_ASSETS_PATH\"; echo \"$KEEP_ME\"; echo \"$#\"; echo END; } > ../report.txt\n";
  fs::permissions(program, fs::perms::owner_all);
  ::setenv("VORLENIX_APP_ASSETS_PATH", "from the launcher", 1);
  ::setenv("KEEP_ME", "kept", 1);

  ASSERT_TRUE(start_detached_process(program, dir, {{"VORLENIX_APP_ASSETS_PATH", "/assets here"}}));
  EXPECT_EQ(read_when_present(scratch / "report.txt"), dir.string() + "\n/assets here\nkept\n0\nEND\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(zombie_children(), 0);
  ::unsetenv("VORLENIX_APP_ASSETS_PATH");
  ::unsetenv("KEEP_ME");
}

TEST(ProcessTest, AProgramThatCannotBeStartedGivesTheSystemText) {
  test::ScratchDir scratch;
  auto missing = start_detached_process(scratch / "missing.exe", scratch.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");

  std::ofstream(scratch / "plain.exe") << "not a program";
  fs::permissions(scratch / "plain.exe", fs::perms::owner_read | fs::perms::owner_write);
  auto denied = start_detached_process(scratch / "plain.exe", scratch.path(), {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "Permission denied");
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace vl::platform
