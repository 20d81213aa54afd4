#include "commands/commands.h"

namespace vl::commands {

Result<std::vector<ApplicationMeta>> get_available_applications(const Settings&) { return fail("not available"); }

}  // namespace vl::commands
