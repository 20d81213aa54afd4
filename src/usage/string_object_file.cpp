#include "usage/string_object_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/json_describe.h"
#include "utils/json_text.h"
#include "utils/unique_fd.h"

namespace vl {

Result<StringObject> parse_string_object(std::string_view text) {
  auto value = parse_json_text(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return fail("invalid type: " + describe_json_value(*value) + ", expected a map");
  StringObject object;
  for (auto& [key, member] : value->items()) {
    if (!member.is_string()) return fail("invalid type: " + describe_json_value(member) + ", expected a string");
    object.emplace(key, member.get<std::string>());
  }
  return object;
}

Result<StringObject> read_string_object_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(system_error_text(errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_string_object(text);
}

}  // namespace vl
