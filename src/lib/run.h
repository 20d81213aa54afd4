#pragma once
#include "lib/settings.h"

namespace vl {

// Starts the launcher: the object-store set-up as a detached task, then the window shell with
// setup_hook and the dispatcher. Ends the process when the last window has closed (status 0) or
// on a fatal start-up error (status 1), without waiting for detached tasks.
[[noreturn]] void run(const Settings& settings);

}  // namespace vl
