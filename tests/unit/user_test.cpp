#include "auth/user.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

const User USER{.uniqueId = "u", .email = "e@x", .stripeCustomerId = "c", .createdAt = "1", .updatedAt = "2"};

TEST(UserJsonTest, AcceptedForms) {
  for (const std::string& text : std::vector<std::string>{
           R"({"uniqueId":"u","email":"e@x","stripeCustomerId":"c","createdAt":"1","updatedAt":"2"})",
           " \r\n\t{\"updatedAt\":\"2\",\"x\":[{\"email\":1}],\"createdAt\":\"1\",\"uniqueId\":\"u\",\"Email\":null,"
           "\"stripeCustomerId\":\"c\",\"email\":\"e@x\",\"x\":5}\n",
           R"(["u","e@x","c","1","2"])",
           // Other keys are skipped whatever their value: numbers beyond any range, deep nesting.
           R"({"x":1e400,"uniqueId":"u","y":[-1e999,{"z":123456789012345678901234567890}],"email":"e@x",)"
           R"("stripeCustomerId":"c","createdAt":"1","updatedAt":"2"})",
           "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') +
               R"(,"uniqueId":"u","email":"e@x","stripeCustomerId":"c","createdAt":"1","updatedAt":"2"})",
       }) {
    auto user = read_user_json(text);
    ASSERT_TRUE(user) << text << ": " << user.error().message;
    EXPECT_EQ(*user, USER);
  }
}

TEST(UserJsonTest, RejectedFormsAndTheirTexts) {
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  const std::vector<Case> cases{
      {R"({"uniqueId":"u","email":"e@x","stripeCustomerId":null,"createdAt":"1","updatedAt":"2"})",
       "invalid type: null, expected a string"},
      {R"({"createdAt":"1","email":"e@x"})", "missing field `uniqueId`"},
      {R"({"uniqueId":"u","email":"e@x","stripeCustomerId":"c","createdAt":"1"})", "missing field `updatedAt`"},
      {R"({"uniqueId":"u","email":"e@x","stripeCustomerId":"c","createdAt":"1","updatedAt":"2","email":"f"})",
       "duplicate field `email`"},
      {R"(["u","e@x","c","1"])", "invalid length 4, expected struct User with 5 elements"},
      {R"(["u","e@x","c","1","2","3"])", "trailing characters at line 1 column 24"},
      {R"(["u","e@x","c","1",2])", "invalid type: integer `2`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct User"},
      {"\"user\"", "expected struct User"},
      {"null", "invalid type: null, expected struct User"},
      {R"(["u","e@x","c","1","2"] x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"<html>", "expected value"},
      {"\xEF\xBB\xBF[\"u\",\"e@x\",\"c\",\"1\",\"2\"]", "expected value at line 1 column 1"},
      {R"({"x":1e400,"uniqueId":"u"})", "missing field `email`"},
      {R"({"x":1e,"uniqueId":"u"})", "invalid number"},
      // A NUL is a byte like any other: never the end of the input.
      {std::string(R"(["u","e@x","c","1","2"])") + '\0', "trailing characters at line 1 column 24"},
      {std::string(R"(["u","e@x","c","1","2"])") + std::string("\0{\"junk\"", 8), "trailing characters"},
      {std::string(R"(["u","e@x","c","1",)") + '\0' + R"("2"])", "expected value"},
      {std::string(R"(["u","e@x","c","1","2)") + '\0' + R"("])", "control character"},
  };
  for (const auto& c : cases) {
    auto user = read_user_json(c.text);
    ASSERT_FALSE(user) << c.text;
    EXPECT_NE(user.error().message.find(c.error), std::string::npos) << c.text << " -> " << user.error().message;
  }
}

TEST(UserJsonTest, ValueTreeListsKeysInByteOrder) {
  EXPECT_EQ(user_to_json_value(USER).dump(),
            R"({"createdAt":"1","email":"e@x","stripeCustomerId":"c","uniqueId":"u","updatedAt":"2"})");
  EXPECT_EQ(read_user_json(user_to_json_value(USER).dump()).value(), USER);
}

}  // namespace
}  // namespace vl
