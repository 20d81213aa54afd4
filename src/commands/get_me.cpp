#include "auth/session_requests.h"
#include "commands/commands.h"

namespace vl::commands {

// Every failure is the answer null: no session, no answer, or an answer that holds no user.
std::optional<User> get_me(const Settings& settings, std::stop_token stop) {
  auto user = query_signed_in_user(settings, std::move(stop));
  if (!user) return std::nullopt;
  return std::move(*user);
}

}  // namespace vl::commands
