#include "utils/text.h"

#include <algorithm>

#include <glib.h>

namespace vl {

std::string_view trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return g_ascii_tolower(x) == g_ascii_tolower(y); });
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return g_ascii_tolower(c); });
  return out;
}

int hex_digit_value(char c) { return g_ascii_xdigit_value(c); }

bool is_http_token_char(char c) {
  return g_ascii_isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string remove_every(std::string_view text, std::string_view part) {
  if (part.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (auto found = text.find(part); found != std::string_view::npos; found = text.find(part)) {
    out.append(text.substr(0, found));
    text.remove_prefix(found + part.size());
  }
  out.append(text);
  return out;
}

}  // namespace vl
