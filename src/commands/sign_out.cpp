#include "commands/commands.h"

namespace vl::commands {

Result<void> sign_out(const Settings&) { return fail("not available"); }

}  // namespace vl::commands
