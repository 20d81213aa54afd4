#pragma once
// Writing files: every byte of a buffer to a descriptor, and a file that appears whole or not at
// all. Errors carry the system's text.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

#include "utils/error.h"

namespace vl {

// Writes until every byte is written, through short writes and interrupted calls.
Result<void> write_all(int fd, std::string_view bytes);

// What an atomic write does when a file already has the name.
enum class IfNameTaken {
  replace,        // the new file takes the name (rename)
  keep_existing,  // the first file keeps it (link); the new one is dropped
};

// Writes the content into a fresh temporary file beside `path` (".NAME.XXXXXX", `mode`), syncs
// it to the disk and only then gives it the name, so the name never shows a partial file. False
// only when `keep_existing` found the name taken. On every failure the temporary file is removed
// and whatever had the name stays as it was.
using FileContentWriter = std::function<Result<void>(std::FILE* out)>;
Result<bool> write_file_atomically(const std::filesystem::path& path, mode_t mode, IfNameTaken if_taken,
                                   const FileContentWriter& write_content);
Result<bool> write_file_atomically(const std::filesystem::path& path, mode_t mode, IfNameTaken if_taken,
                                   std::string_view bytes);

}  // namespace vl
