#include "commands/commands.h"

namespace vl::commands {

Result<void> sign_in(const Settings&, platform::AppHandle) { return fail("not available"); }

}  // namespace vl::commands
