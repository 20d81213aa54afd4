#include "utils/string_object_file.h"

#include "utils/file_read.h"
#include "utils/json_describe.h"
#include "utils/json_text.h"

namespace vl {

Result<StringObject> parse_string_object(std::string_view text) {
  auto value = parse_json_text(text);
  if (!value) return std::unexpected(value.error());
  // The kinds only, never a value: "session.json" may hold the session id in any of them.
  if (!value->is_object()) return fail("invalid type: " + describe_json_kind(*value) + ", expected a map");
  StringObject object;
  for (auto& [key, member] : value->items()) {
    if (!member.is_string()) return fail("invalid type: " + describe_json_kind(member) + ", expected a string");
    object.emplace(key, member.get<std::string>());
  }
  return object;
}

Result<StringObject> read_string_object_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, STRING_OBJECT_FILE_LIMIT);
  if (!text) return std::unexpected(text.error());
  return parse_string_object(*text);
}

}  // namespace vl
