#pragma once
// UTF-8 checks for texts that come from outside (URLs, response headers).
#include <string>
#include <string_view>

namespace vl {

bool is_valid_utf8(std::string_view bytes);
// UTF-8 decode without BOM handling: each maximal invalid subpart becomes U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace vl
