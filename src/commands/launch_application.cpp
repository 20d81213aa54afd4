#include "commands/commands.h"

namespace vl::commands {

Result<void> launch_application(const Settings&, const std::string&) { return fail("not available"); }

}  // namespace vl::commands
