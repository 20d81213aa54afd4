#include "auth/user.h"

#include "utils/record_form.h"

namespace vl {

namespace {

// The answer of a hostile or broken service is read as strictly as the records on disk: a NUL
// is no end of the input, and a member that names no field is skipped whatever its value (a
// number beyond any range included) as long as it is JSON.
const RecordForm<User, 5> USER_FORM{
    "struct User",
    "struct User with 5 elements",
    {{
        {"uniqueId", [](StrictJsonReader& in, User& r) { return read_string_field(in, r.uniqueId); }},
        {"email", [](StrictJsonReader& in, User& r) { return read_string_field(in, r.email); }},
        {"stripeCustomerId", [](StrictJsonReader& in, User& r) { return read_string_field(in, r.stripeCustomerId); }},
        {"createdAt", [](StrictJsonReader& in, User& r) { return read_string_field(in, r.createdAt); }},
        {"updatedAt", [](StrictJsonReader& in, User& r) { return read_string_field(in, r.updatedAt); }},
    }}};

}  // namespace

Result<User> read_user_json(std::string_view text) {
  StrictJsonReader in(text);
  return read_whole_input(in, USER_FORM);
}

nlohmann::json user_to_json_value(const User& user) {
  nlohmann::json value = nlohmann::json::object();
  value["uniqueId"] = user.uniqueId;
  value["email"] = user.email;
  value["stripeCustomerId"] = user.stripeCustomerId;
  value["createdAt"] = user.createdAt;
  value["updatedAt"] = user.updatedAt;
  return value;
}

}  // namespace vl
