#include "utils/text.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(TextTest, TrimTakesOnlyTheGivenBlanksFromBothEnds) {
  struct Case {
    std::string text, blanks, trimmed;
  } cases[] = {
      {" \tname = v \t", " \t", "name = v"},
      {"value\r", " \t", "value\r"},
      {"value\r", " \t\r", "value"},
      {" \t ", " \t", ""},
      {"", " \t", ""},
      {"\nx\n", " \t", "\nx\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.blanks), c.trimmed) << c.text;
}

TEST(TextTest, CaseFoldingIsAsciiOnly) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Set-Cookie", "set-cookie", true},
      {"SET-COOKIE", "set-cookie", true},
      {"Set-Cookie ", "set-cookie", false},
      {".HTML", ".html", true},
      {std::string("\x0e", 1), ".", false},  // differs from "." only in bit 0x20
      {"\xC3\x89", "\xC3\xA9", false},       // É and é are not ASCII
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(ascii_lowercase("AdaPTive \xC3\x89"), "adaptive \xC3\x89");
}

TEST(TextTest, HttpTokenCharacters) {
  for (char c : std::string("azAZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(is_http_token_char(c)) << c;
  for (char c : std::string(" \t\r\n:;,\"()/<=>?@[\\]{}\x7f\xC3")) EXPECT_FALSE(is_http_token_char(c)) << int(c);
  EXPECT_FALSE(is_http_token_char('\0'));
}

TEST(TextTest, RemoveEveryTakesNonOverlappingOccurrencesInOnePass) {
  struct Case {
    std::string text, part, result;
  } cases[] = {
      {"P/a/P/b", "P/", "a/b"},
      {"P/a", "P/", "a"},
      {"aaa", "aa", "a"},          // no overlapping second match
      {"xaabb", "ab", "xab"},      // what the removal joins is not searched again
      {"applications/qx/", "/", "applicationsqx"},
      {"abc", "", "abc"},
      {"", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_every(c.text, c.part), c.result) << c.text << " - " << c.part;
}

}  // namespace
}  // namespace vl
