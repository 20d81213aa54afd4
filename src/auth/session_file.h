#pragma once
// The signed-in session at rest: "session.json" holding the session id in its protected form,
// and what the account's requests to the web service share.
#include <stop_token>
#include <string>

#include "platform/http_client.h"
#include "utils/error.h"

namespace vl {

// The code exchange, the user query and the sign-out take a redirect response as the answer.
inline constexpr platform::RedirectPolicy no_redirect_policy{0};

// Protects the id for the current user and puts {"session_id":"<protected>"} in place of whatever
// had the name (a synced temporary file renamed over it, mode 0600). Fails, writing nothing, when
// the id cannot be protected: it is never stored in the clear. A stop request ends the keyring
// look-up, and with it the write.
Result<void> write_session_file(const std::string& session_id, std::stop_token stop);

// The stored session id: the opened protected value, or the stored text unchanged. Read only
// from a regular file; a link at the name is followed (reading through it changes nothing).
Result<std::string> read_session_id(std::stop_token stop);

// Deletes "session.json" (a link at the name itself); the error carries the system's text.
Result<void> delete_session_file();

}  // namespace vl
