#pragma once
// Writing files: every byte of a buffer to a descriptor, and a file that appears whole or not at
// all. Errors carry the system's text.
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vl {

// Writes until every byte is written, through short writes and interrupted calls.
Result<void> write_all(int fd, std::string_view bytes);

// What an atomic write does when a file already has the name.
enum class IfNameTaken {
  replace,        // the new file takes the name, whatever stood there (a link is replaced, never
                  // written through)
  keep_existing,  // the first file keeps it; the new one is dropped
};

// Writes the content into a fresh temporary file in the open folder `folder` (".NAME.XXXXXX",
// `mode`), syncs it to the disk, only then gives it the name `name` (one path component) and
// syncs the folder, so the name never shows a partial file and, once this returns, survives a
// power cut. No link is followed, at the name or at the temporary one, and no hard link is
// needed: a file system that renames but has no hard links works too. False only when
// `keep_existing` found the name taken. On every failure the temporary file is removed and
// whatever had the name stays as it was.
using FileContentWriter = std::function<Result<void>(std::FILE* out)>;
Result<bool> write_file_atomically(int folder, const std::string& name, mode_t mode, IfNameTaken if_taken,
                                   const FileContentWriter& write_content);
Result<bool> write_file_atomically(int folder, const std::string& name, mode_t mode, IfNameTaken if_taken,
                                   std::string_view bytes);

}  // namespace vl
