#include "auth/cookie.h"

#include <algorithm>

#include "auth/utf8.h"

namespace vl {

namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_set_cookie(std::string_view name) {
  constexpr std::string_view SET_COOKIE = "set-cookie";
  return name.size() == SET_COOKIE.size() && std::equal(name.begin(), name.end(), SET_COOKIE.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

}  // namespace

std::optional<Cookie> parse_set_cookie(std::string_view header) {
  if (!is_valid_utf8(header)) return std::nullopt;
  const auto pair = header.substr(0, header.find(';'));
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto name = trim_blanks(pair.substr(0, eq));
  if (name.empty()) return std::nullopt;
  auto value = trim_blanks(pair.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return Cookie{std::string(name), std::string(value)};
}

std::optional<std::string> find_cookie(const platform::HeaderList& headers, std::string_view name) {
  for (const auto& [header_name, header_value] : headers) {
    if (!is_set_cookie(header_name)) continue;
    auto cookie = parse_set_cookie(header_value);
    if (cookie && cookie->name == name) return std::move(cookie->value);
  }
  return std::nullopt;
}

}  // namespace vl
