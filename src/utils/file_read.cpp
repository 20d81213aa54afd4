#include "utils/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/unique_fd.h"

namespace vl {

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking only for the open: a pipe without a writer would hold it. Reads of a regular
  // file never wait on it.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file) return fail(system_error_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(system_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(system_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("Not a regular file");

  std::string bytes;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail("File is larger than " + std::to_string(max_bytes) + " bytes");
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vl
