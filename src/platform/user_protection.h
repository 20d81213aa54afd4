#pragma once
// Per-user protection of small secrets at rest: AES-256-GCM under a random 256-bit key that lives
// in the user's Secret Service (made there on first use). The protected form is base64 (standard
// alphabet, padded) of a versioned blob: version byte 1, 12-byte nonce, cipher text, 16-byte tag.
//
// Without a reachable Secret Service, or with its keyring locked, nothing can be protected or
// opened; no prompt is ever raised, and every D-Bus wait is bounded.
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vl::platform {

Result<std::string> protect_for_user(std::string_view plain);

// The plain text, or nothing when the text is not a protected form that the current user's key
// opens (not base64, another version, another user's or machine's key, no Secret Service).
std::optional<std::string> open_for_user(std::string_view protected_text);

}  // namespace vl::platform
