#include "auth/session_file.h"
#include "commands/commands.h"

namespace vl::commands {

// Every failure is the answer null.
std::optional<User> get_me(const Settings& settings) {
  auto session_id = read_session_id();
  if (!session_id) return std::nullopt;

  const platform::HttpRequest request{
      .method = "GET",
      .url = settings.service_base + "/api/user/me",
      .headers = {{"Cookie", session_cookie(*session_id)}},
      .body = std::nullopt,
      .redirects = no_redirect_policy,
  };
  auto response = platform::send_request(settings, request);
  if (!response) return std::nullopt;

  // Whatever the status: an answer's body that holds a user is the user.
  auto user = read_user_json(response->body);
  if (!user) return std::nullopt;
  return std::move(*user);
}

}  // namespace vl::commands
