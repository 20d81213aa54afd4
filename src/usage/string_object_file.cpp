#include "usage/string_object_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "utils/json_describe.h"

namespace vl {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// nlohmann's texts start with an exception tag ("[json.exception.parse_error.101] ") and may end
// with the token last read; the token can be a piece of a secret (a session id written by hand),
// so only the position and the fault are kept.
std::string reader_text(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (auto last_read = text.find("; last read:"); last_read != std::string_view::npos) text = text.substr(0, last_read);
  return std::string(text);
}

// Closes the descriptor on every path out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Removes a file by its name when it goes.
struct RemovedAtEnd {
  const std::string& path;
  ~RemovedAtEnd() { ::unlink(path.c_str()); }
};

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<StringObject> parse_string_object(std::string_view text) {
  // nlohmann skips a byte order mark; only JSON white space may come before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("parse error at line 1, column 1: a byte order mark is not JSON");
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(reader_text(e));
  }
  if (!value.is_object()) return fail("invalid type: " + describe_json_value(value) + ", expected a map");
  StringObject object;
  for (auto& [key, member] : value.items()) {
    if (!member.is_string()) return fail("invalid type: " + describe_json_value(member) + ", expected a string");
    object.emplace(key, member.get<std::string>());
  }
  return object;
}

Result<StringObject> read_string_object_file(const std::filesystem::path& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(system_text(errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_string_object(text);
}

Result<void> write_file_whole(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (file.fd < 0) return fail(system_text(errno));
  if (auto written = write_all(file.fd, bytes); !written) return written;
  if (::close(file.release()) != 0) return fail(system_text(errno));
  return {};
}

Result<bool> create_file_whole(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};
  if (file.fd < 0) return fail(system_text(errno));
  const RemovedAtEnd fresh{temporary};
  if (::fchmod(file.fd, mode) != 0) return fail(system_text(errno));
  if (auto written = write_all(file.fd, bytes); !written) return std::unexpected(written.error());
  if (::fsync(file.fd) != 0) return fail(system_text(errno));
  if (::close(file.release()) != 0) return fail(system_text(errno));
  // A second name for the written file, taken only while the name is free.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail(system_text(errno));
  }
  return true;
}

}  // namespace vl
