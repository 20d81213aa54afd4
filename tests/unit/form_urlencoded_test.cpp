#include "auth/form_urlencoded.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(FormUrlencodedTest, ParsesLikeTheUrlStandard) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    FormPairs pairs;
  };
  const std::vector<Case> cases{
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=v", {{"", "v"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"%63ode=a%2Fb", {{"code", "a/b"}}},
      {"%zz=%4&x=%", {{"%zz", "%4"}, {"x", "%"}}},
      {"x=%c3%A9", {{"x", "\xC3\xA9"}}},
      {"x=%FF", {{"x", replacement}}},
      {"x=%E2%82", {{"x", replacement}}},
      {"x=%ED%A0%80", {{"x", replacement + replacement + replacement}}},
      {"x=%F0%9F%98%80y", {{"x", "\xF0\x9F\x98\x80y"}}},
      {"x=\xFF#", {{"x", replacement + "#"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.input), c.pairs) << c.input;
}

}  // namespace
}  // namespace vl
