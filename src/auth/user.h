#pragma once
// The signed-in user as the web service returns it and the front end receives it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace vl {

struct User {
  std::string uniqueId;
  std::string email;
  std::string stripeCustomerId;
  std::string createdAt;
  std::string updatedAt;
  bool operator==(const User&) const = default;
};

Result<User> read_user_json(std::string_view text);
nlohmann::json user_to_json_value(const User& user);

}  // namespace vl
