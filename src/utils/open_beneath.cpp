#include "utils/open_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "utils/relative_path.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

constexpr mode_t FOLDER_MODE = 0755;

std::unexpected<Error> outside_failure(const fs::path& relative) {
  return fail("The path " + relative.string() + " leads outside its folder");
}

std::unexpected<Error> system_failure() { return fail(system_error_text(errno)); }

// How often a folder is looked at again when what stands at its name changes between the open and
// the look at it (a folder swapped with a link, back and forth).
constexpr int FOLDER_OPEN_TRIES = 3;

// One folder below `at`, never a link; made first when missing and asked to.
int open_one_folder(int at, const char* name, bool create_missing) {
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 1;; ++attempt) {
    int fd = ::openat(at, name, FLAGS);
    if (fd < 0 && errno == ENOENT && create_missing) {
      if (::mkdirat(at, name, FOLDER_MODE) != 0 && errno != EEXIST) return -1;
      fd = ::openat(at, name, FLAGS);
    }
    if (fd >= 0 || errno != ENOTDIR) return fd;
    // O_DIRECTORY answers a link with "Not a directory"; say what stood there, as at a file's
    // name. A folder there now was put there meanwhile: it is opened again.
    struct stat info {};
    const bool looked = ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (looked && S_ISDIR(info.st_mode) && attempt < FOLDER_OPEN_TRIES) continue;
    errno = looked && (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode)) ? ELOOP : ENOTDIR;
    return -1;
  }
}

// Opens the name for writing without following a link at it, without truncating (a hard-linked
// file is checked first) and without waiting on a pipe.
int open_for_writing(int folder, const char* name, mode_t mode, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  return ::openat(folder, name, flags, mode);
}

}  // namespace

Result<UniqueFd> open_folder_beneath(int base, const fs::path& relative, bool create_missing) {
  // Checked before anything is opened or made.
  if (!stays_inside_folder(relative.native())) return outside_failure(relative);
  UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!current) return system_failure();
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;  // "a//b", "a/./b", a final slash
    UniqueFd next(open_one_folder(current.get(), name.c_str(), create_missing));
    if (!next) return system_failure();
    current = std::move(next);
  }
  return current;
}

Result<UniqueFd> create_file_beneath(int base, const fs::path& relative, mode_t mode) {
  if (!stays_inside_folder(relative.native())) return outside_failure(relative);
  const std::string name = relative.filename().native();
  // A bare name is opened right below `base`: no descriptor of its own for the folder, which for
  // thousands of small files in one folder is a duplicate and a close per file saved.
  UniqueFd opened_folder;
  if (relative.has_parent_path()) {
    auto folder = open_folder_beneath(base, relative.parent_path(), true);
    if (!folder) return std::unexpected(folder.error());
    opened_folder = std::move(*folder);
  }
  const int folder = opened_folder ? opened_folder.get() : base;
  // A path that ends in a slash or a "." names a folder, not a file.
  if (name.empty() || name == ".") return fail(system_error_text(EISDIR));

  UniqueFd file(open_for_writing(folder, name.c_str(), mode, false));
  if (!file) return system_failure();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return system_failure();
  if (!S_ISREG(info.st_mode)) return fail("Not a regular file");
  if (info.st_nlink > 1) {
    // Writing would change the file under its other names too, wherever they are.
    file.reset();
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return system_failure();
    file.reset(open_for_writing(folder, name.c_str(), mode, true));
    if (!file || ::fstat(file.get(), &info) != 0) return system_failure();
  }
  if (info.st_size > 0 && ::ftruncate(file.get(), 0) != 0) return system_failure();
  return file;  // O_NONBLOCK stays: reads and writes of a regular file never wait on it anyway
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Empties the open folder `fd` (taken over), entry by entry, never through a link.
Result<void> remove_contents(UniqueFd fd) {
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return system_failure();
  fd.release();  // the stream closes it now
  const int at = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return system_failure();
      return {};
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto removed = remove_beneath(at, name); !removed) return removed;
  }
}

}  // namespace

Result<void> remove_beneath(int folder, const std::string& name) {
  // Most entries are files: unlinking first saves a look at each.
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlink_error = errno;
  if (unlink_error != EISDIR && unlink_error != EPERM) return system_failure();
  UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner && errno == ENOENT) return {};
  if (!inner && (errno == ENOTDIR || errno == ELOOP)) errno = unlink_error;  // no folder: why it stayed
  if (!inner) return system_failure();
  if (auto emptied = remove_contents(std::move(inner)); !emptied) return emptied;
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return system_failure();
  return {};
}

Result<void> sync_folder(int folder) {
  if (::fsync(folder) != 0) return system_failure();
  return {};
}

}  // namespace vl
