#pragma once
// The signed-in session: the code exchange that makes it, the protected session file that keeps
// it, and what every web-service request of the account shares.
#include <string>
#include <string_view>

#include "lib/settings.h"
#include "platform/http_client.h"
#include "platform/shell.h"
#include "utils/error.h"

namespace vl {

inline constexpr std::string_view SIGNED_IN_EVENT = "vorlenix-launcher://signed-in";

// The code exchange, the user query and the sign-out take a redirect response as the answer.
inline constexpr platform::RedirectPolicy no_redirect_policy{0};

// SERVICE_BASE + "/api/auth/google/callback?code=" + the code percent-encoded + "&redirect_uri="
// + CALLBACK_URL unchanged.
std::string exchange_url(const Settings& settings, std::string_view code);

// Exchanges the code for the session cookie, keeps its value protected in "session.json" and
// tells every window. Runs as a detached task; every failure ends it silently, and nothing is
// written when the value cannot be protected.
void complete_sign_in(const Settings& settings, platform::AppHandle app, std::string code);

// The stored session id: the opened protected value, or the stored text unchanged.
Result<std::string> read_session_id();

// The "Cookie" header value of the user query and the sign-out.
std::string session_cookie(const std::string& session_id);

}  // namespace vl
