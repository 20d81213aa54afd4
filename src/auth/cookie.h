#pragma once
// Reading the session cookie out of a response's Set-Cookie headers.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace vl {

struct Cookie {
  std::string name;
  std::string value;
};

// The name-value pair of one Set-Cookie header: the name before the first "=", the value up to
// the first ";", both without surrounding blanks and tabs, the value without one pair of
// enclosing double quotes; nothing is percent-decoded, attributes are ignored. Nothing when the
// header is not UTF-8, its pair has no "=", its name is empty, or its name or value
// holds a control character (C0 or DEL).
std::optional<Cookie> parse_set_cookie(std::string_view header);

// The value of the first parsable Set-Cookie header, in arrival order, whose cookie is named
// exactly `name`.
std::optional<std::string> find_cookie(const platform::HeaderList& headers, std::string_view name);

}  // namespace vl
