// Opening below a folder without passing through a link: whatever was planted on the way or at the
// name, nothing outside the folder is written, and nothing but a regular file is opened, at once.
#include "utils/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/runner_client.h"

namespace vl {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(OpenBeneathTest, AFileIsCreatedOrEmptiedOnlyWhereNoLinkLeadsAndNothingElseStands) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& base, const fs::path& outside)> plant;
    std::string relative;
    std::string error;  // empty: opens
  } cases[] = {
      {"new folders and file", [](auto&, auto&) {}, "Demo.app/lib/x.bin", ""},
      {"an existing file", [](auto& base, auto&) { write_text(base / "Demo.app/x.bin", "old content"); },
       "Demo.app/x.bin", ""},
      {"a hard link to a file outside",
       [](auto& base, auto& outside) {
         fs::create_directories(base / "Demo.app");
         fs::create_hard_link(outside / "victim.txt", base / "Demo.app/x.bin");
       },
       "Demo.app/x.bin", ""},
      {"a link at the name", [](auto& base, auto& outside) {
         fs::create_directories(base / "Demo.app");
         fs::create_symlink(outside / "victim.txt", base / "Demo.app/x.bin");
       },
       "Demo.app/x.bin", "Too many levels of symbolic links"},
      {"a dangling link at the name", [](auto& base, auto& outside) {
         fs::create_directories(base / "Demo.app");
         fs::create_symlink(outside / "made.txt", base / "Demo.app/x.bin");
       },
       "Demo.app/x.bin", "Too many levels of symbolic links"},
      {"a link at a folder on the way", [](auto& base, auto& outside) {
         fs::create_directories(base / "Demo.app");
         fs::create_directory_symlink(outside, base / "Demo.app/lib");
       },
       "Demo.app/lib/x.bin", "Too many levels of symbolic links"},
      {"a link as the first folder", [](auto& base, auto& outside) { fs::create_directory_symlink(outside, base / "Demo.app"); },
       "Demo.app/x.bin", "Too many levels of symbolic links"},
      {"a pipe without a reader", [](auto& base, auto&) {
         fs::create_directories(base / "Demo.app");
         ASSERT_EQ(::mkfifo((base / "Demo.app/x.bin").c_str(), 0644), 0);
       },
       "Demo.app/x.bin", "No such device or address"},
      {"a folder at the name", [](auto& base, auto&) { fs::create_directories(base / "Demo.app/x.bin"); },
       "Demo.app/x.bin", "Is a directory"},
      {"a file on the way", [](auto& base, auto&) { write_text(base / "Demo.app/lib", "a file"); },
       "Demo.app/lib/x.bin", "Not a directory"},
      {"a name that is a folder", [](auto&, auto&) {}, "Demo.app/lib/", "Is a directory"},
      {"a climb out", [](auto&, auto&) {}, "Demo.app/../../outside/x.bin", "The path Demo.app/../../outside/x.bin leads outside its folder"},
  };
  for (const auto& c : cases) {
    test::ScratchDir scratch;
    const fs::path base = scratch / "base";
    const fs::path outside = scratch / "outside";
    fs::create_directories(base);
    write_text(outside / "victim.txt", "victim");
    c.plant(base, outside);
    UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(base_fd);

    auto file = create_file_beneath(base_fd.get(), c.relative, 0644);
    if (c.error.empty()) {
      ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().message;
      ASSERT_EQ(::write(file->get(), "new", 3), 3) << c.name;
      EXPECT_EQ(read_all(base / c.relative), "new") << c.name;
    } else {
      ASSERT_FALSE(file.has_value()) << c.name;
      EXPECT_EQ(file.error().message, c.error) << c.name;
    }
    EXPECT_EQ(read_all(outside / "victim.txt"), "victim") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.name;
  }
}

TEST(OpenBeneathTest, APipeWithAReaderIsNoFileEither) {
  test::ScratchDir scratch;
  const fs::path pipe = scratch / "x.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  UniqueFd base(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto file = create_file_beneath(base.get(), "x.bin", 0644);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "Not a regular file");
}

// A removal takes links themselves, wherever they stand in the tree or at its top, and never what
// they lead to.
TEST(OpenBeneathTest, RemovalTakesLinksNotWhatTheyLeadTo) {
  test::ScratchDir scratch;
  const fs::path base = scratch / "data";
  const fs::path outside = scratch / "outside";
  write_text(outside / "victim.txt", "victim");
  write_text(base / "app/Demo.app/lib/x.bin", "x");
  fs::create_directory_symlink(outside, base / "app/Demo.app/lib/out");
  fs::create_symlink(outside / "victim.txt", base / "app/file-link");
  ASSERT_EQ(::mkfifo((base / "app/pipe").c_str(), 0644), 0);
  fs::create_directory_symlink(outside, base / "linked-app");
  UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base_fd);

  for (const std::string name : {"app", "linked-app", "never-there"}) {
    auto removed = remove_beneath(base_fd.get(), name);
    EXPECT_TRUE(removed) << name << ": " << removed.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / name))) << name;
  }
  EXPECT_EQ(read_all(outside / "victim.txt"), "victim");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vl
