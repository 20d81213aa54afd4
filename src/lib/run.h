#pragma once
#include "lib/settings.h"

namespace vl {

// Runs the launcher: the object-store set-up as a task, then the window shell with setup_hook and
// the dispatcher, until the last window has closed; then stops and joins every task. Returns the
// process's exit status: EXIT_SUCCESS, or EXIT_FAILURE after a fatal start-up error, whose
// message it has printed.
int run(const Settings& settings);

}  // namespace vl
