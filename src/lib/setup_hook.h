#pragma once
#include "core/settings.h"
#include "utils/error.h"

namespace vl {

// Resolves the data folder, creates it with its missing parents when it is not a directory and
// stores it in APP_DATA_DIR.
Result<void> setup_hook(const Settings& settings);

}  // namespace vl
