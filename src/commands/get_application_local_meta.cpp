#include "commands/commands.h"

namespace vl::commands {

std::optional<ApplicationLocalMeta> get_application_local_meta(const std::string&) { return std::nullopt; }

}  // namespace vl::commands
