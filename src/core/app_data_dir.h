#pragma once
// APP_DATA_DIR: the launcher's data folder, written once by setup_hook before any command runs.
#include <filesystem>

#include "utils/error.h"
#include "utils/unique_fd.h"
#include "utils/write_once.h"

namespace vl {

extern WriteOnce<std::filesystem::path> APP_DATA_DIR;

// The folder, or an error while the cell is still empty (only before start-up has run).
Result<std::filesystem::path> app_data_dir();

// The data folder, open: where everything below it is reached from, one component at a time
// and never through a link (utils/open_beneath.h). The folder's own path comes from the user's
// environment and may itself be a link; it is followed. Made again, as start-up makes it, when
// it went while the launcher runs.
Result<UniqueFd> open_app_data_dir();

}  // namespace vl
