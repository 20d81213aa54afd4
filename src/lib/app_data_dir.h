#pragma once
// APP_DATA_DIR: the launcher's data folder, written once by setup_hook before any command runs.
#include <filesystem>

#include "utils/error.h"
#include "utils/write_once.h"

namespace vl {

extern WriteOnce<std::filesystem::path> APP_DATA_DIR;

// The folder, or an error while the cell is still empty (only before start-up has run).
Result<std::filesystem::path> app_data_dir();

}  // namespace vl
