#pragma once
// UTF-8 for texts that come from outside (URLs, response headers, JSON escapes). Decoding follows
// the Encoding Standard: each maximal invalid subpart becomes one U+FFFD, a NUL is a character
// like any other. (GLib's validator refuses a NUL and its repair replaces every invalid byte on
// its own, so neither fits.)
#include <string>
#include <string_view>

namespace vl {

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view bytes);
// UTF-8 decode without BOM handling, written back as UTF-8.
std::string utf8_with_replacement(std::string_view bytes);

}  // namespace vl
