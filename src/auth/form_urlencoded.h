#pragma once
// Query texts: the application/x-www-form-urlencoded parser of the WHATWG URL Standard.
// GLib's g_uri_parse_params is not that parser: it refuses a piece without "=" and a "%" not
// followed by two hexadecimal digits, and answers a table without order or repeated names. So the
// splitting stays here; the percent-decoding is libcurl's.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&" (empty pieces skipped), then at the first "="; "+" becomes a blank; names and
// values are percent-decoded and invalid UTF-8 becomes U+FFFD.
FormPairs parse_form_urlencoded(std::string_view input);

}  // namespace vl
