#pragma once
// The launcher's small JSON files ("usage.json", "session.json"): one object of string members,
// read whole; a repeated key keeps its last value.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vl {

using StringObject = std::map<std::string, std::string>;

// JSON white space may surround the object; anything else after it is an error.
Result<StringObject> parse_string_object(std::string_view text);
// Open and read errors carry the system's text.
Result<StringObject> read_string_object_file(const std::filesystem::path& path);

}  // namespace vl
