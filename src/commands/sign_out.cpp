#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "auth/session_file.h"
#include "commands/commands.h"
#include "lib/app_data_dir.h"

namespace vl::commands {

Result<void> sign_out(const Settings& settings) {
  auto session_id = read_session_id();
  if (!session_id) return std::unexpected(session_id.error());

  const platform::HttpRequest request{
      .method = "POST",
      .url = settings.service_base + "/api/auth/signout",
      .headers = {{"Cookie", session_cookie(*session_id)}},
      .body = std::nullopt,
      .redirects = no_redirect_policy,
      .body_handling = platform::BodyHandling::ignore,
  };
  // Any answer of the service counts; only then does the session file go.
  auto response = platform::send_request(settings, request);
  if (!response) return std::unexpected(response.error());

  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (::unlink((*dir / "session.json").c_str()) != 0) return fail(std::system_category().message(errno));
  return {};
}

}  // namespace vl::commands
