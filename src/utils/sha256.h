#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits. Files are streamed through the digest in
// large blocks, so a file of any size costs the same small amount of memory.
#include <filesystem>
#include <stop_token>
#include <string>

#include "utils/error.h"

namespace vl {

// Reads the open descriptor from its current offset to its end; the caller keeps it open. A stop
// request ends the read between blocks, as a failure.
Result<std::string> sha256_of_descriptor(int fd, std::stop_token stop = {});

// Opens and digests a regular file; anything else (a folder, a pipe, a device) is refused
// without waiting on it.
Result<std::string> sha256_of_file(const std::filesystem::path& path, std::stop_token stop = {});

}  // namespace vl
