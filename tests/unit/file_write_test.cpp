// Writing files: the write-everything loop, and the atomic write with its two rules for a name
// that is already taken.
#include "utils/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/runner_client.h"
#include "utils/unique_fd.h"

namespace vl {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

TEST(WriteAllTest, AFullDiskFailsWithTheSystemsText) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto written = write_all(full.get(), "bytes");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, system_error_text(ENOSPC));
  EXPECT_TRUE(write_all(full.get(), ""));  // nothing to write: no system call to fail
}

TEST(WriteFileTest, AtomicWriteGivesTheNameOnlyToAWholeFile) {
  const FileContentWriter failing = [](std::FILE* out) -> Result<void> {
    std::fputs("half", out);
    return fail("the writer failed");
  };
  struct Case {
    std::string name;
    bool existing;
    IfNameTaken if_taken;
    bool writer_fails;
    std::string outcome;  // "true", "false" or the error text
    std::string content;  // what the name holds afterwards, "-" for nothing
  } cases[] = {
      {"fresh name, replace", false, IfNameTaken::replace, false, "true", "new"},
      {"fresh name, keep", false, IfNameTaken::keep_existing, false, "true", "new"},
      {"taken name, replace", true, IfNameTaken::replace, false, "true", "new"},
      {"taken name, keep", true, IfNameTaken::keep_existing, false, "false", "old"},
      {"failed writer over a file", true, IfNameTaken::replace, true, "the writer failed", "old"},
      {"failed writer, fresh name", false, IfNameTaken::keep_existing, true, "the writer failed", "-"},
  };
  for (const auto& c : cases) {
    test::ScratchDir scratch;
    const auto path = scratch / "meta.json";
    if (c.existing) std::ofstream(path) << "old";
    auto result = c.writer_fails ? write_file_atomically(path, 0644, c.if_taken, failing)
                                 : write_file_atomically(path, 0644, c.if_taken, "new");
    EXPECT_EQ(result ? (*result ? "true" : "false") : result.error().message, c.outcome) << c.name;
    EXPECT_EQ(fs::exists(path) ? read_file(path) : "-", c.content) << c.name;
    // No temporary file stays behind, whatever happened.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), fs::exists(path) ? 1 : 0)
        << c.name;
  }
}

TEST(WriteFileTest, AtomicWriteSetsTheModeAndFailsWhereNoFileCanBeMade) {
  test::ScratchDir scratch;
  const auto path = scratch / "usage.json";
  ASSERT_TRUE(write_file_atomically(path, 0644, IfNameTaken::keep_existing, "{}"));
  EXPECT_EQ(mode_of(path), fs::perms(0644));  // not the 0600 of a fresh temporary file
  ASSERT_TRUE(write_file_atomically(path, 0600, IfNameTaken::replace, "{}"));
  EXPECT_EQ(mode_of(path), fs::perms(0600));

  auto no_folder = write_file_atomically(scratch / "gone" / "usage.json", 0644, IfNameTaken::replace, "{}");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, system_error_text(ENOENT));
}

}  // namespace
}  // namespace vl
