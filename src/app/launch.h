#pragma once
#include <stop_token>
#include <string>

#include "app/records.h"
#include "core/settings.h"
#include "platform/folder_lock.h"
#include "utils/error.h"

namespace vl {

inline constexpr const char* ASSETS_PATH_VAR = "VORLENIX_APP_ASSETS_PATH";

// Finds the first "exe" file in the program folder of `meta`'s display name, starts it with the
// asset folder named in its environment, then sends the usage report of type "launch". `meta` is the
// record the caller has checked; "meta.json" is not read again. `held` is the caller's shared lock
// on the application, let go once the process is started, before the report. The program
// folder is reached and the program started without following a link below the data folder.
Result<void> start_application(const Settings& settings, const std::string& app_id, const ApplicationLocalMeta& meta,
                               platform::FolderLock held, std::stop_token stop);

}  // namespace vl
