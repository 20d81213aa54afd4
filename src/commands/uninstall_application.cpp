#include "commands/commands.h"

namespace vl::commands {

Result<void> uninstall_application(const std::string&) { return fail("not available"); }

}  // namespace vl::commands
