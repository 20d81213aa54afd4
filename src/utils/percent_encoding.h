#pragma once
// Percent-encoding of texts that go into a URL, and its reverse.
#include <string>
#include <string_view>

namespace vl {

// Every byte but the RFC 3986 unreserved ones (letters, digits, "-", ".", "_", "~") as "%XX" with
// upper-case hexadecimal digits: a query value, or one path segment.
std::string percent_encode(std::string_view text);
// The same, but every "/" stays as it is: a path of several segments.
std::string percent_encode_path(std::string_view text);

// "%" followed by two hexadecimal digits becomes that byte; any other "%" stays as it is
// (libcurl's unescaping).
std::string percent_decode(std::string_view text);

}  // namespace vl
