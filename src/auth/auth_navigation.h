#pragma once
// What one navigation of the sign-in window is: any page, or the callback with its code.
#include <optional>
#include <string>

namespace vl {

struct AuthNavigation {
  bool is_callback = false;
  std::optional<std::string> code;  // the decoded value of the query's first "code" pair
};

// The callback is every URL whose serialised form begins with CALLBACK_URL; a text that is no URL
// is not the callback.
AuthNavigation classify_auth_navigation(const std::string& callback_url, const std::string& url);

}  // namespace vl
