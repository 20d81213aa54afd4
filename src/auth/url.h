#pragma once
// URLs parsed and written back by libcurl's URL API.
#include <string>

#include "utils/error.h"

namespace vl {

struct ParsedUrl {
  std::string serialised;  // as the parser writes the URL back
  std::string query;       // raw, without "?"; empty when there is none
};

// Any scheme of the form "scheme://" is accepted when any_scheme is set, else only the schemes
// libcurl speaks. The error carries the parser's text.
Result<ParsedUrl> parse_url(const std::string& text, bool any_scheme);

}  // namespace vl
