// Writing files: the write-everything loop, and the atomic write with its two rules for a name
// that is already taken.
#include "utils/file_write.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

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

UniqueFd open_folder(const fs::path& path) { return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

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
    const auto folder = open_folder(scratch.path());
    auto result = c.writer_fails ? write_file_atomically(folder.get(), "meta.json", 0644, c.if_taken, failing)
                                 : write_file_atomically(folder.get(), "meta.json", 0644, c.if_taken, "new");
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
  const auto folder = open_folder(scratch.path());
  ::umask(0077);  // the mode asked for wins over the process's mask
  ASSERT_TRUE(write_file_atomically(folder.get(), "usage.json", 0644, IfNameTaken::keep_existing, "{}"));
  ::umask(0022);
  EXPECT_EQ(mode_of(path), fs::perms(0644));
  ASSERT_TRUE(write_file_atomically(folder.get(), "usage.json", 0600, IfNameTaken::replace, "{}"));
  EXPECT_EQ(mode_of(path), fs::perms(0600));

  // A folder that went while it was open: nothing can be made in it.
  fs::create_directory(scratch / "gone");
  const auto gone = open_folder(scratch / "gone");
  fs::remove(scratch / "gone");
  auto no_folder = write_file_atomically(gone.get(), "usage.json", 0644, IfNameTaken::replace, "{}");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, system_error_text(ENOENT));
}

// A link at the name is never written through: replaced, or (keeping the first file) left as it
// is, the file it leads to unchanged either way.
TEST(WriteFileTest, ALinkAtTheNameIsReplacedOrKeptButNeverWrittenThrough) {
  for (const auto if_taken : {IfNameTaken::replace, IfNameTaken::keep_existing}) {
    test::ScratchDir scratch;
    std::ofstream(scratch / "target") << "outside";
    fs::create_symlink(scratch / "target", scratch / "session.json");
    fs::create_symlink(scratch / "made-outside", scratch / "dangling.json");
    const auto folder = open_folder(scratch.path());
    for (const std::string name : {"session.json", "dangling.json"}) {
      auto written = write_file_atomically(folder.get(), name, 0600, if_taken, "new");
      ASSERT_TRUE(written) << name << ": " << written.error().message;
      EXPECT_EQ(*written, if_taken == IfNameTaken::replace) << name;
      EXPECT_EQ(fs::is_symlink(scratch / name), if_taken == IfNameTaken::keep_existing) << name;
    }
    EXPECT_EQ(read_file(scratch / "target"), "outside");
    EXPECT_FALSE(fs::exists(scratch / "made-outside"));
  }
}

// A child process in which the file system offers no hard links and no RENAME_NOREPLACE, as some
// FUSE and network file systems do: seccomp answers those calls as such a file system would.
// Writes "usage.json" twice keeping the first; the exit code tells what happened.
int write_twice_without_links_or_noreplace(int folder) {
  const auto nr = [](long call, unsigned errno_value) {
    return std::pair{call, errno_value};
  };
  const std::pair<long, unsigned> refused[] = {nr(SYS_link, EPERM), nr(SYS_linkat, EPERM), nr(SYS_renameat2, EINVAL)};
  std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (const auto& [call, error] : refused) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{.len = static_cast<unsigned short>(program.size()), .filter = program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return 10;
  if (::linkat(folder, "a", folder, "b", 0) == 0 || errno != EPERM) return 11;  // the filter holds
  auto first = write_file_atomically(folder, "usage.json", 0644, IfNameTaken::keep_existing, "first");
  if (!first || !*first) return 12;
  auto second = write_file_atomically(folder, "usage.json", 0644, IfNameTaken::keep_existing, "second");
  if (!second || *second) return 13;
  return 0;
}

TEST(WriteFileTest, KeepingTheFirstFileNeedsNeitherHardLinksNorANoReplaceRename) {
  test::ScratchDir scratch;
  const auto folder = open_folder(scratch.path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(write_twice_without_links_or_noreplace(folder.get()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no filter, 11: links still made, 12: first write, 13: second write";
  EXPECT_EQ(read_file(scratch / "usage.json"), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1) << "a temporary file stays";
}

// The order of the syncs, seen from a child process whose fsync fails (EIO) for one descriptor
// only: the folder's (renumbered to FOLDER_FD), or every other one (the temporary file's). The file
// is synced before the rename that gives it the name, and the folder after it.
constexpr int FOLDER_FD = 100;

int write_with_failing_sync(bool fail_folder_sync) {
  const __u8 to_fail = fail_folder_sync ? 0 : 1;  // jumps over the failing return, or not
  const __u8 to_allow = fail_folder_sync ? 1 : 0;
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FOLDER_FD, to_fail, to_allow),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{.len = static_cast<unsigned short>(program.size()), .filter = program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return 10;
  auto written = write_file_atomically(FOLDER_FD, "session.json", 0600, IfNameTaken::replace, "new");
  if (written || written.error().message != system_error_text(EIO)) return 11;
  return 0;
}

TEST(WriteFileTest, TheFileIsSyncedBeforeItsRenameAndTheFolderAfterIt) {
  for (const bool fail_folder_sync : {false, true}) {
    const char* what = fail_folder_sync ? "the folder's sync fails" : "the file's sync fails";
    test::ScratchDir scratch;
    std::ofstream(scratch / "session.json") << "old";
    const auto folder = open_folder(scratch.path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::dup2(folder.get(), FOLDER_FD) != FOLDER_FD) ::_exit(12);
      ::_exit(write_with_failing_sync(fail_folder_sync));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << what;
    EXPECT_EQ(WEXITSTATUS(status), 0) << what << ": 10: no filter, 11: not failed with EIO, 12: no descriptor";
    // A failed file sync leaves the old file under the name; a failed folder sync comes after the
    // rename, which has given the name to the new one.
    EXPECT_EQ(read_file(scratch / "session.json"), fail_folder_sync ? "new" : "old") << what;
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1) << what;
  }
}

}  // namespace
}  // namespace vl
