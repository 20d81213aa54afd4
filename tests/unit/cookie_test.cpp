#include "auth/cookie.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(CookieTest, NameValuePairOfOneHeader) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> cookie;
  };
  const std::vector<Case> cases{
      {"session_id=abc; Path=/; HttpOnly", {{"session_id", "abc"}}},
      {" \tsession_id = abc \t; Max-Age=5", {{"session_id", "abc"}}},
      {"session_id=\"abc\"", {{"session_id", "abc"}}},
      {"session_id= \"a b\" ", {{"session_id", "a b"}}},
      {"session_id=\"abc", {{"session_id", "\"abc"}}},
      {"session_id=\"", {{"session_id", "\""}}},
      {"session_id=\"\"", {{"session_id", ""}}},
      {"session_id=", {{"session_id", ""}}},
      {"session_id=a=b%2F", {{"session_id", "a=b%2F"}}},
      {"session_id=\xC3\xA9", {{"session_id", "\xC3\xA9"}}},
      {"session_id", std::nullopt},
      {"=abc", std::nullopt},
      {" \t=abc", std::nullopt},
      {"abc; session_id=x", std::nullopt},
      {"session_id=\xFF", std::nullopt},
      {"", std::nullopt},
      // A value that no Cookie header can carry back (a control character, C0 or DEL).
      {"session_id=a\rb", std::nullopt},
      {"session_id=a\nX-Injected: 1", std::nullopt},
      {std::string("session_id=a\0b", 14), std::nullopt},
      {"session_id=\"a\x01\"", std::nullopt},
      {"session_id=a\x1F", std::nullopt},
      {"session_id=a\x7F", std::nullopt},
      {"session_id=a\tb", std::nullopt},
      {"session\x01id=abc", std::nullopt},
      // Blanks and tabs around the name and the value are no part of them; controls after the pair
      // are in attributes, which are ignored.
      {"session_id\t=\tabc\t; Path=/\x01", {{"session_id", "abc"}}},
  };
  for (const auto& c : cases) {
    auto cookie = parse_set_cookie(c.header);
    ASSERT_EQ(cookie.has_value(), c.cookie.has_value()) << c.header;
    if (cookie) {
      EXPECT_EQ(cookie->name, c.cookie->first) << c.header;
      EXPECT_EQ(cookie->value, c.cookie->second) << c.header;
    }
  }
}

TEST(CookieTest, FirstParsableSetCookieWithTheExactName) {
  const platform::HeaderList headers{
      {"Cookie", "session_id=request-side"},
      {"Set-Cookie", "session_id\xFF=x"},
      {"Set-Cookie", "garbage"},
      {"Set-Cookie", "session_id=line\x0B" "feed"},
      {"Set-Cookie", "Session_id=case"},
      {"Set-Cookie", "session_id_2=longer"},
      {"set-cookie", "session_id=winner"},
      {"SET-COOKIE", "session_id=later"},
  };
  EXPECT_EQ(find_cookie(headers, "session_id"), "winner");
  EXPECT_EQ(find_cookie(headers, "other"), std::nullopt);
  EXPECT_EQ(find_cookie({}, "session_id"), std::nullopt);
}

}  // namespace
}  // namespace vl
