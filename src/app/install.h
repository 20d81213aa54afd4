#pragma once
#include <stop_token>
#include <string>

#include "app/download.h"
#include "app/records.h"
#include "core/settings.h"
#include "platform/folder_lock.h"
#include "utils/error.h"

namespace vl {

// Puts the wanted version of the application on disk unless it is already there and intact:
// its files, then its one asset object, then "meta.json" as the last change, then the usage report.
// `held` is the caller's exclusive lock on the installed applications; it is let go once
// "meta.json" is written, before the report. A stop request ends it at its next network wait;
// what it wrote until then stays.
Result<void> install_latest_version(const Settings& settings, const ProgressCallback& progress, ApplicationMeta meta,
                                    const std::string& wanted_version, platform::FolderLock held,
                                    std::stop_token stop);

}  // namespace vl
