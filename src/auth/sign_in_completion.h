#pragma once
// The end of a sign-in: the code from the callback is exchanged for the session cookie, whose
// value goes into the session file, and every window is told.
#include <stop_token>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "platform/shell.h"

namespace vl {

inline constexpr std::string_view SIGNED_IN_EVENT = "vorlenix-launcher://signed-in";

// SERVICE_BASE + "/api/auth/google/callback?code=" + the code percent-encoded + "&redirect_uri="
// + CALLBACK_URL unchanged.
std::string exchange_url(const Settings& settings, std::string_view code);

// Runs as a task of its own; every failure ends it silently, before the event. A stop request
// ends the exchange at its next network wait, with nothing written.
void complete_sign_in(const Settings& settings, platform::AppHandle app, std::string code, std::stop_token stop);

}  // namespace vl
