#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>


#include <chrono>
#include <fstream>
#include <thread>

#include "support/open_descriptors.h"
#include "support/runner_client.h"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_when_present(const fs::path& path, std::chrono::milliseconds limit = 10s,
                              const std::string& end_mark = "END") {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find(end_mark) != std::string::npos) return text;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Children of this process, running or ended but never reaped.
int child_processes() {
  int children = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid);
    if (ppid == ::getpid()) ++children;
  }
  return children;
}

TEST(ProcessTest, StartsWithTheExtraEnvironmentInItsFolderAndLeavesNoZombie) {
  test::ScratchDir scratch;
  const auto dir = scratch / "Program.app";
  fs::create_directories(dir);
  const auto program = dir / "Program.exe";
  std::ofstream(program) << "#!/bin/sh\n{ pwd; env | grep -i '^vorlenix_app_assets_path=' | sort; echo \"$KEEP_ME\"; "
                             "echo \"$#\"; echo END; } > ../report.txt\n";
  fs::permissions(program, fs::perms::owner_all);
  // Names compare without regard to letter case: every spelling of the launcher's own goes.
  ::setenv("VORLENIX_APP_ASSETS_PATH", "from the launcher", 1);
  ::setenv("vorlenix_app_assets_path", "lower case", 1);
  ::setenv("Vorlenix_App_Assets_Path", "mixed case", 1);
  ::setenv("KEEP_ME", "kept", 1);

  ASSERT_TRUE(start_detached_process(program, dir, {{"VORLENIX_APP_ASSETS_PATH", "/assets here"}}));
  EXPECT_EQ(read_when_present(scratch / "report.txt"),
            dir.string() + "\nVORLENIX_APP_ASSETS_PATH=/assets here\nkept\n0\nEND\n");
  // The program is not this process's child: it can never become our zombie.
  EXPECT_EQ(child_processes(), 0);
  for (const char* name : {"VORLENIX_APP_ASSETS_PATH", "vorlenix_app_assets_path", "Vorlenix_App_Assets_Path", "KEEP_ME"}) {
    ::unsetenv(name);
  }
}

// The started program holds standard input, output and error and nothing else, also of the
// descriptors that the launcher opened without close-on-exec (as libcurl opens its sockets).
TEST(ProcessTest, TheProgramGetsTheStandardStreamsAndNoOtherDescriptor) {
  test::ScratchDir scratch;
  const int inherited_file = ::open(scratch.path().c_str(), O_RDONLY);  // no O_CLOEXEC, on purpose
  const int inherited_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inherited_file, 3);
  ASSERT_GE(inherited_socket, 3);

  const bool started = start_detached_process(test::report_descriptors_program(), scratch.path(), {}).has_value();
  ::close(inherited_file);
  ::close(inherited_socket);
  ASSERT_TRUE(started);
  const auto open = test::read_descriptor_report(scratch / "descriptors.txt", 10s);
  ASSERT_TRUE(open.has_value());
  ASSERT_EQ(open->size(), 3u) << ::testing::PrintToString(*open);
  for (const auto& fd : *open) EXPECT_TRUE(fd.starts_with("0 ") || fd.starts_with("1 ") || fd.starts_with("2 ")) << fd;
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
  EXPECT_EQ(child_processes(), 0);
}

}  // namespace
}  // namespace vl::platform
