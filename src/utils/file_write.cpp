#include "utils/file_write.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "utils/open_beneath.h"
#include "utils/unique_fd.h"

namespace vl {

namespace {

constexpr int TEMPORARY_NAME_TRIES = 100;

// Six random letters or digits, as mkstemp would pick them.
std::string random_suffix() {
  static constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // The name only has to be free; the exclusive create below checks that it is.
    const auto seed = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::clock());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string suffix;
  for (unsigned char byte : bytes) suffix += LETTERS[byte % LETTERS.size()];
  return suffix;
}

// A new file in `folder` under a hidden name beside the final one, so that the rename stays
// within one folder; never a name that exists, never through a link.
Result<UniqueFd> create_temporary(int folder, const std::string& name, mode_t mode, std::string& temporary) {
  for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
    temporary = "." + name + "." + random_suffix();
    UniqueFd fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return fd;
    if (errno != EEXIST) return fail(system_error_text(errno));
  }
  return fail(system_error_text(EEXIST));
}

// Removes the temporary name when it goes, unless the file has been renamed away from it.
class TemporaryName {
 public:
  TemporaryName(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void renamed_away() { name_.clear(); }

 private:
  int folder_;
  std::string name_;
};

// The rename that gives a written file its name while the name is free. A file system that
// cannot refuse a taken name in the rename itself (RENAME_NOREPLACE) is asked first whether it
// is free; of two writers there, the later one may replace the first.
Result<bool> rename_unless_taken(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(system_error_text(errno));
  struct stat info {};
  if (::fstatat(folder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return false;
  if (errno != ENOENT) return fail(system_error_text(errno));
  if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return fail(system_error_text(errno));
  return true;
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<bool> write_file_atomically(int folder, const std::string& name, mode_t mode, IfNameTaken if_taken,
                                   const FileContentWriter& write_content) {
  std::string temporary_text;
  auto fd = create_temporary(folder, name, mode, temporary_text);
  if (!fd) return std::unexpected(fd.error());
  TemporaryName temporary(folder, std::move(temporary_text));
  if (::fchmod(fd->get(), mode) != 0) return fail(system_error_text(errno));  // the umask left out

  UniqueFile file(::fdopen(fd->get(), "wb"));
  if (!file) return fail(system_error_text(errno));
  fd->release();  // the stream closes it now
  if (auto written = write_content(file.get()); !written) return std::unexpected(written.error());
  // Buffered bytes reach the disk only now: a failed flush, sync or close is a failed write too.
  if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) return fail(system_error_text(errno));
  if (std::fclose(file.release()) != 0) return fail(system_error_text(errno));

  if (if_taken == IfNameTaken::replace) {
    if (::renameat(folder, temporary.name().c_str(), folder, name.c_str()) != 0) return fail(system_error_text(errno));
  } else {
    auto renamed = rename_unless_taken(folder, temporary.name(), name);
    if (!renamed) return std::unexpected(renamed.error());
    if (!*renamed) return false;  // the temporary name goes with `temporary`
  }
  temporary.renamed_away();
  // The rename is what commits the file: only a synced folder keeps it after a power cut.
  if (auto synced = sync_folder(folder); !synced) return std::unexpected(synced.error());
  return true;
}

Result<bool> write_file_atomically(int folder, const std::string& name, mode_t mode, IfNameTaken if_taken,
                                   std::string_view bytes) {
  return write_file_atomically(folder, name, mode, if_taken, [bytes](std::FILE* out) -> Result<void> {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
      return fail(system_error_text(errno));
    return {};
  });
}

}  // namespace vl
