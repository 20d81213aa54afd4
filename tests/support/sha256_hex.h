#pragma once
// The SHA-256 digest of bytes held in memory, for fixtures that list files with their digests.
#include <string>
#include <string_view>

namespace vl::test {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vl::test
