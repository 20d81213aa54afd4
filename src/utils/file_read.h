#pragma once
// Reading the launcher's own small files from outside input: only a regular file, opened without
// waiting on a pipe, and read whole, NULs included, up to a limit. Errors carry the system's text.
#include <cstddef>
#include <filesystem>
#include <string>

#include "utils/error.h"

namespace vl {

// A link at the name is followed: reading through it changes nothing where it leads (writers
// replace a link instead). A folder fails with the system's "Is a directory", any other kind of file with "Not a regular file", and a file longer
// than max_bytes with "File is larger than N bytes".
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vl
