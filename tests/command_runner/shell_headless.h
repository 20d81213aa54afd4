#pragma once
// What the command runner's main tells its headless shell besides the launcher's own hooks.
#include "core/task_group.h"

namespace vl::platform {

// The launcher's task group, watched by the {"idle":true} request, which answers once no task
// runs. Called once, before the shell runs; the group outlives the shell.
void watch_tasks(TaskGroup& tasks);

}  // namespace vl::platform
