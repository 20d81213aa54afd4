#pragma once
// The launcher's small JSON files ("usage.json", "session.json"): one object of string members,
// read whole; a repeated key keeps its last value. Written whole into a created or truncated file.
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
// Creates or truncates the file and writes the bytes in one write.
Result<void> write_file_whole(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
// Makes the file with exactly these bytes unless a file of that name exists. The bytes are written
// and synced into a fresh file beside it first, so the name never shows a partial file, and of two
// makers the first keeps the name. False when the name was taken; that file is left as it is.
Result<bool> create_file_whole(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

}  // namespace vl
