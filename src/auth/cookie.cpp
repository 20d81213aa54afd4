#include "auth/cookie.h"

#include <algorithm>

#include "utils/text.h"
#include "utils/utf8.h"

namespace vl {

namespace {

// A control character (C0 or DEL) can never be sent back in a Cookie header (RFC 6265
// cookie-octets), so a pair holding one is of no use to store.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace

std::optional<Cookie> parse_set_cookie(std::string_view header) {
  if (!is_valid_utf8(header)) return std::nullopt;
  const auto pair = header.substr(0, header.find(';'));
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto name = trim(pair.substr(0, eq));
  if (name.empty()) return std::nullopt;
  auto value = trim(pair.substr(eq + 1));
  if (has_control_character(name) || has_control_character(value)) return std::nullopt;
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
