#include "commands/commands.h"

namespace vl::commands {

std::optional<User> get_me(const Settings&) { return std::nullopt; }

}  // namespace vl::commands
