#pragma once
#include <memory>

#include "lib/settings.h"
#include "platform/shell.h"

namespace vl {

// The command dispatcher: matches the name exactly, answers is_installed at once and starts every
// other command as a detached task of its own. False: not a command (the shell rejects the call).
bool invoke_handler(platform::CommandCall call, std::shared_ptr<const Settings> settings);

}  // namespace vl
