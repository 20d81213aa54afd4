#include "auth/user.h"

#include <array>
#include <optional>

#include "utils/json_describe.h"
#include "utils/json_text.h"

namespace vl {

namespace {

using nlohmann::json;

constexpr std::array<const char*, 5> USER_FIELDS{"uniqueId", "email", "stripeCustomerId", "createdAt", "updatedAt"};

std::string* field_of(User& user, std::size_t index) {
  std::array<std::string*, 5> fields{&user.uniqueId, &user.email, &user.stripeCustomerId, &user.createdAt, &user.updatedAt};
  return fields[index];
}

// The field a key names, or nothing for a key the record does not know.
std::optional<std::size_t> user_field_id(std::string_view key) {
  for (std::size_t i = 0; i < USER_FIELDS.size(); ++i)
    if (key == USER_FIELDS[i]) return i;
  return std::nullopt;
}

std::string user_expecting_text() { return "struct User"; }

Result<std::string> string_field(const json& value) {
  if (!value.is_string()) return fail("invalid type: " + describe_json_value(value) + ", expected a string");
  return value.get<std::string>();
}

Result<User> user_from_object(const json& object) {
  User user;
  for (std::size_t i = 0; i < USER_FIELDS.size(); ++i) {
    auto found = object.find(USER_FIELDS[i]);
    if (found == object.end()) return fail(std::string("missing field `") + USER_FIELDS[i] + "`");
    auto text = string_field(*found);
    if (!text) return std::unexpected(text.error());
    *field_of(user, i) = std::move(*text);
  }
  return user;
}

Result<User> user_from_array(const json& array) {
  if (array.size() != USER_FIELDS.size())
    return fail("invalid length " + std::to_string(array.size()) + ", expected " + user_expecting_text() + " with 5 elements");
  User user;
  for (std::size_t i = 0; i < USER_FIELDS.size(); ++i) {
    auto text = string_field(array[i]);
    if (!text) return std::unexpected(text.error());
    *field_of(user, i) = std::move(*text);
  }
  return user;
}

}  // namespace

Result<User> read_user_json(std::string_view text) {
  // The value tree keeps one member per key, so a repeated field is caught while parsing.
  std::optional<std::string> duplicate;
  std::array<bool, 5> seen{};
  auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (auto field = user_field_id(parsed.get_ref<const std::string&>())) {
        if (seen[*field] && !duplicate) duplicate = USER_FIELDS[*field];
        seen[*field] = true;
      }
    }
    return true;
  };
  auto value = parse_json_text(text, watch_keys);
  if (!value) return std::unexpected(value.error());
  if (value->is_object()) {
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    return user_from_object(*value);
  }
  if (value->is_array()) return user_from_array(*value);
  return fail("invalid type: " + describe_json_value(*value) + ", expected " + user_expecting_text());
}

nlohmann::json user_to_json_value(const User& user) {
  json value = json::object();
  value["uniqueId"] = user.uniqueId;
  value["email"] = user.email;
  value["stripeCustomerId"] = user.stripeCustomerId;
  value["createdAt"] = user.createdAt;
  value["updatedAt"] = user.updatedAt;
  return value;
}

}  // namespace vl
