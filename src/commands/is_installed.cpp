#include "commands/commands.h"

namespace vl::commands {

bool is_installed(std::string) { return false; }

}  // namespace vl::commands
