#include "utils/json_text.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

using nlohmann::json;

TEST(JsonTextTest, CompactTextWithInvalidUtf8Replaced) {
  EXPECT_EQ(json_text(json{{"b", 1}, {"a", {true, nullptr}}}), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(json_text(json("say \"hi\"\n\xC3\xA9")), "\"say \\\"hi\\\"\\n\xC3\xA9\"");
  EXPECT_EQ(json_text(json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonTextTest, ParsingNamesThePositionButNeverTheTextItRead) {
  struct Case {
    std::string text;
    std::string outcome;  // the value's compact text, or the error
  } cases[] = {
      {" \t{\"a\":\"b\"}\r\n", R"({"a":"b"})"},
      {"\xEF\xBB\xBF{}", "parse error at line 1, column 1: a byte order mark is not JSON"},
      {"{} x", "parse error at line 1, column 4: syntax error while parsing value - invalid literal"},
      {"{\"session_id\":\"secret-token", "parse error at line 1, column 28: syntax error while parsing value - "
                                        "invalid string: missing closing quote"},
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected "
           "'[', '{', or a literal"},
      // A NUL is no end of the input: after the value, in its middle, inside a string.
      {std::string("{\"a\":\"b\"}\0x", 11), "parse error at line 1, column 10: a NUL byte is not JSON"},
      {std::string("12 \0", 4), "parse error at line 1, column 4: a NUL byte is not JSON"},
      {std::string("{\"a\":\0}", 7), "parse error at line 1, column 6: a NUL byte is not JSON"},
      {std::string("{\n\"secret\":\"b\0\"}", 15), "parse error at line 2, column 12: a NUL byte is not JSON"},
      // An earlier fault stays the one named.
      {std::string("{} x\0", 5), "parse error at line 1, column 4: syntax error while parsing value - invalid literal"},
      // A number that does not fit is not repeated.
      {R"({"secret":90817263541e999})", "number overflow"},
  };
  for (const auto& c : cases) {
    auto value = parse_json_text(c.text);
    const std::string outcome = value ? json_text(*value) : value.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.text;
    EXPECT_EQ(outcome.find("secret"), std::string::npos);
    EXPECT_EQ(outcome.find("90817263541"), std::string::npos);
  }
}

}  // namespace
}  // namespace vl
