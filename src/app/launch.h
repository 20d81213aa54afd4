#pragma once
#include <string>

#include "lib/settings.h"
#include "utils/error.h"

namespace vl {

inline constexpr const char* ASSETS_PATH_VAR = "VORLENIX_APP_ASSETS_PATH";

// Finds the first "exe" file of the program folder, starts it with the asset folder named in its
// environment, then sends the usage report of type "launch".
Result<void> start_application(const Settings& settings, const std::string& app_id);

}  // namespace vl
