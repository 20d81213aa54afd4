#pragma once
#include "lib/settings.h"

namespace vl {

// Starts the launcher: the object-store set-up as a detached task, then the window shell with
// setup_hook and the dispatcher. Returns when the last window has closed; fatal start-up errors
// end the process.
int run(const Settings& settings);

}  // namespace vl
