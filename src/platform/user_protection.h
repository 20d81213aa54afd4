#pragma once
// Per-user protection of small secrets at rest: the value sealed with AES-256-GCM
// (sealed_value.h) under a random 256-bit key that lives in the user's Secret Service, made
// there on first use (secret_key_store.h). The protected form is the sealed value's text form.
//
// Without a reachable Secret Service, or with its keyring locked, nothing can be protected or
// opened; no prompt is ever raised, and every D-Bus wait is bounded and ends on a stop request.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vl::platform {

Result<std::string> protect_for_user(std::string_view plain, std::stop_token stop);

// The plain text, or nothing when the text is not a protected form that the current user's key
// opens (not base64, another version, another user's or machine's key, no Secret Service).
std::optional<std::string> open_for_user(std::string_view protected_text, std::stop_token stop);

}  // namespace vl::platform
