#pragma once
// The launcher's small JSON files ("usage.json", "session.json"): one object of string members,
// read whole; a repeated key keeps its last value.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vl {

using StringObject = std::map<std::string, std::string>;

// Far beyond what the launcher writes (56 bytes, and a session a few hundred), small enough that a
// huge file planted at the name costs nothing.
inline constexpr std::size_t STRING_OBJECT_FILE_LIMIT = 64 * 1024;

// JSON white space may surround the object; anything else after it, a NUL included, is an error.
// No error repeats a value of the text.
Result<StringObject> parse_string_object(std::string_view text);
// Only a regular file, a link at the name followed, never waiting on a pipe (see
// read_regular_file); open and read errors carry the system's text.
Result<StringObject> read_string_object_file(const std::filesystem::path& path);

}  // namespace vl
