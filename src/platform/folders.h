#pragma once
#include <filesystem>

#include "utils/error.h"

namespace vl::platform {

// The user's local application-data folder: $XDG_DATA_HOME, else $HOME/.local/share. Fails when
// neither gives an absolute path.
Result<std::filesystem::path> local_app_data_dir();

}  // namespace vl::platform
