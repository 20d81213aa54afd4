#pragma once
#include "core/settings.h"
#include "core/task_group.h"

namespace vl {

// Runs the launcher: the object-store set-up as a task, then the window shell with setup_hook and
// the dispatcher, until the last window has closed; then stops and joins every task. Returns the
// process's exit status: EXIT_SUCCESS, or EXIT_FAILURE after a fatal start-up error, whose
// message it has printed. When a task is still blocked in the kernel at the stop deadline, the
// process ends at once with that status (its output flushed, no exit handlers run).
int run(const Settings& settings);

// The same with a task group of the caller's, for a test harness that watches the tasks. The
// group must be empty and not stopped.
int run(const Settings& settings, TaskGroup& tasks);

}  // namespace vl
