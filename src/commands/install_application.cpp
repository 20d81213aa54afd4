#include "commands/commands.h"

namespace vl::commands {

Result<void> install_application(const Settings&, platform::AppHandle, std::string) { return fail("not available"); }

}  // namespace vl::commands
