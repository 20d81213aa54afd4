#pragma once
#include <memory>

#include "core/settings.h"
#include "core/task_group.h"
#include "platform/shell.h"

namespace vl {

// The command dispatcher: matches the name exactly, answers is_installed at once and starts every
// other command as a task of its own in `tasks`. False: not a command (the shell rejects the call).
bool invoke_handler(platform::CommandCall call, std::shared_ptr<const Settings> settings, TaskGroup& tasks);

}  // namespace vl
