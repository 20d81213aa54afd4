#include "commands/commands.h"

namespace vl::commands {

bool update_available(const Settings&, const std::string&) { return false; }

}  // namespace vl::commands
