#pragma once
// Small text jobs on bytes, never on the locale: trimming, ASCII case folding, removing a part.
#include <string>
#include <string_view>

namespace vl {

// The text without the given characters at either end.
std::string_view trim(std::string_view text, std::string_view blanks = " \t");

// Letters compared without regard to ASCII case; every other byte as it is.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
std::string ascii_lowercase(std::string_view text);

// The value of a hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// A character that may stand in an HTTP token (a header name): a letter, a digit or one of
// !#$%&'*+-.^_`|~ (RFC 9110).
bool is_http_token_char(char c);

// The text with every non-overlapping occurrence of `part` removed, found left to right in one
// pass; the result is not searched again. An empty part removes nothing.
std::string remove_every(std::string_view text, std::string_view part);

}  // namespace vl
