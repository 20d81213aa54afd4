#include "auth/user.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

const User USER{.uniqueId = "u", .email = "e@x", .stripeCustomerId = "c", .createdAt = "1", .updatedAt = "2"};

TEST(UserJsonTest, AcceptedForms) {
  for (const std::string text : {
           R"({"uniqueId":"u","email":"e@x","stripeCustomerId":"c","createdAt":"1","updatedAt":"2"})",
           " \r\n\t{\"updatedAt\":\"2\",\"x\":[{\"email\":1}],\"createdAt\":\"1\",\"uniqueId\":\"u\",\"Email\":null,"
           "\"stripeCustomerId\":\"c\",\"email\":\"e@x\",\"x\":5}\n",
           R"(["u","e@x","c","1","2"])",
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
      {R"(["u","e@x","c","1","2","3"])", "invalid length 6, expected struct User with 5 elements"},
      {R"(["u","e@x","c","1",2])", "invalid type: integer `2`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct User"},
      {"\"user\"", "expected struct User"},
      {"null", "invalid type: null, expected struct User"},
      {R"(["u","e@x","c","1","2"] x)", "parse error"},
      {"", "parse error"},
      {"<html>", "parse error"},
      {"\xEF\xBB\xBF[\"u\",\"e@x\",\"c\",\"1\",\"2\"]", "parse error"},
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
