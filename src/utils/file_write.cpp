#include "utils/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "utils/unique_fd.h"

namespace vl {

namespace {

// The temporary file's name: hidden, and only ever beside the final one, so that the rename or
// link stays within one file system.
std::string temporary_name_beside(const std::filesystem::path& path) {
  std::string name = (path.parent_path() / ".").native();
  name += path.filename().native();
  name += ".XXXXXX";
  return name;
}

// Removes the temporary name when it goes, unless the file has been renamed away from it.
class TemporaryName {
 public:
  explicit TemporaryName(std::string path) : path_(std::move(path)) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  ~TemporaryName() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void renamed_away() { path_.clear(); }

 private:
  std::string path_;
};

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

Result<bool> write_file_atomically(const std::filesystem::path& path, mode_t mode, IfNameTaken if_taken,
                                   const FileContentWriter& write_content) {
  std::string pattern = temporary_name_beside(path);
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return fail(system_error_text(errno));
  TemporaryName temporary(std::move(pattern));
  if (::fchmod(fd.get(), mode) != 0) return fail(system_error_text(errno));

  UniqueFile file(::fdopen(fd.get(), "wb"));
  if (!file) return fail(system_error_text(errno));
  fd.release();  // the stream closes it now
  if (auto written = write_content(file.get()); !written) return std::unexpected(written.error());
  // Buffered bytes reach the disk only now: a failed flush, sync or close is a failed write too.
  if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) return fail(system_error_text(errno));
  if (std::fclose(file.release()) != 0) return fail(system_error_text(errno));

  if (if_taken == IfNameTaken::replace) {
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) return fail(system_error_text(errno));
    temporary.renamed_away();
    return true;
  }
  // A second name for the written file, taken only while the name is free; the temporary one
  // goes either way.
  if (::link(temporary.path().c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail(system_error_text(errno));
  }
  return true;
}

Result<bool> write_file_atomically(const std::filesystem::path& path, mode_t mode, IfNameTaken if_taken,
                                   std::string_view bytes) {
  return write_file_atomically(path, mode, if_taken, [bytes](std::FILE* out) -> Result<void> {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
      return fail(system_error_text(errno));
    return {};
  });
}

}  // namespace vl
