#pragma once
// The web service's requests made with the stored session: the user query and the sign-out. Each
// reads "session.json" first and sends nothing without a session; neither follows a redirect.
#include <stop_token>
#include <string>

#include "auth/user.h"
#include "core/settings.h"
#include "utils/error.h"

namespace vl {

// The "Cookie" header value of both requests.
std::string session_cookie(const std::string& session_id);

// GET SERVICE_BASE + "/api/user/me". Whatever the status, a body that holds a user is the user;
// the error is the session file's, the HTTP client's or the user reader's.
Result<User> query_signed_in_user(const Settings& settings, std::stop_token stop);

// POST SERVICE_BASE + "/api/auth/signout", then, once the service has answered (any status),
// deletes "session.json". A failed request leaves the file as it was.
Result<void> sign_out_session(const Settings& settings, std::stop_token stop);

}  // namespace vl
