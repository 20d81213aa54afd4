#pragma once
#include <string>
#include <string_view>

#include "app/download.h"
#include "platform/shell.h"

namespace vl::commands {

inline constexpr std::string_view INSTALL_PROGRESS_EVENT = "vorlenix-launcher://install-progress/";

// Emits every report to all windows under INSTALL_PROGRESS_EVENT + the command's appId.
ProgressCallback install_progress_callback(platform::AppHandle app, std::string app_id);

}  // namespace vl::commands
