#include "auth/sign_in_window.h"
#include "commands/commands.h"

namespace vl::commands {

Result<void> sign_in(const Settings& settings, platform::AppHandle app, TaskGroup& tasks) {
  return open_sign_in_window(settings, app, tasks);
}

}  // namespace vl::commands
