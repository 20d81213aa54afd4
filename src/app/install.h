#pragma once
#include <string>

#include "app/download.h"
#include "app/records.h"
#include "lib/settings.h"
#include "utils/error.h"

namespace vl {

// Puts the wanted version of the application on disk unless it is already there and intact:
// its files, then its one asset object, then "meta.json" as the last change, then the usage report.
Result<void> install_latest_version(const Settings& settings, const ProgressCallback& progress, ApplicationMeta meta,
                                    const std::string& wanted_version);

}  // namespace vl
