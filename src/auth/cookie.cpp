#include "auth/cookie.h"

#include "utils/text.h"
#include "utils/utf8.h"

namespace vl {

std::optional<Cookie> parse_set_cookie(std::string_view header) {
  if (!is_valid_utf8(header)) return std::nullopt;
  const auto pair = header.substr(0, header.find(';'));
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto name = trim(pair.substr(0, eq));
  if (name.empty()) return std::nullopt;
  auto value = trim(pair.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return Cookie{std::string(name), std::string(value)};
}

std::optional<std::string> find_cookie(const platform::HeaderList& headers, std::string_view name) {
  for (const auto& [header_name, header_value] : headers) {
    if (!equals_ignoring_ascii_case(header_name, "Set-Cookie")) continue;
    auto cookie = parse_set_cookie(header_value);
    if (cookie && cookie->name == name) return std::move(cookie->value);
  }
  return std::nullopt;
}

}  // namespace vl
