#include "auth/sign_in_completion.h"
#include "auth/session_requests.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(ExchangeUrlTest, CodeIsOneEncodedValueAndTheCallbackStaysAsItIs) {
  Settings settings;
  settings.service_base = "https://svc.example";
  settings.callback_url = "https://web.example/auth-callback";
  struct Case {
    std::string code;
    std::string encoded;
  };
  const std::vector<Case> cases{
      {"4/0AbC-._~", "4%2F0AbC-._~"},
      {"a&redirect_uri=x", "a%26redirect_uri%3Dx"},
      {"a b+c#d", "a%20b%2Bc%23d"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exchange_url(settings, c.code),
              "https://svc.example/api/auth/google/callback?code=" + c.encoded + "&redirect_uri=https://web.example/auth-callback");
  EXPECT_EQ(session_cookie("abc"), "session_id=abc");
}

}  // namespace
}  // namespace vl
