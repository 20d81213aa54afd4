#include "auth/sign_in_completion.h"

#include "auth/cookie.h"
#include "auth/session_file.h"
#include "utils/percent_encoding.h"

namespace vl {

std::string exchange_url(const Settings& settings, std::string_view code) {
  return settings.service_base + "/api/auth/google/callback?code=" + percent_encode(code) +
         "&redirect_uri=" + settings.callback_url;
}

void complete_sign_in(const Settings& settings, platform::AppHandle app, std::string code, std::stop_token stop) {
  const platform::HttpRequest request{
      .method = "GET",
      .url = exchange_url(settings, code),
      .headers = {},
      .body = std::nullopt,
      .redirects = no_redirect_policy,
      .body_handling = platform::BodyHandling::ignore,
  };
  auto response = platform::send_request(request, service_timeouts(settings), stop);
  if (!response) return;

  // Whatever the status: the first parsable session cookie counts.
  auto session_id = find_cookie(response->headers, "session_id");
  if (!session_id) return;

  if (!write_session_file(*session_id, std::move(stop))) return;

  (void)app.emit(SIGNED_IN_EVENT, "null");
}

}  // namespace vl
