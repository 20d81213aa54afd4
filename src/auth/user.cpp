#include "auth/user.h"

namespace vl {

Result<User> read_user_json(std::string_view) { return fail("not built"); }
nlohmann::json user_to_json_value(const User&) { return nullptr; }

}  // namespace vl
