#include "app/local_store.h"
#include "commands/commands.h"

namespace vl::commands {

bool is_installed(std::string app_id) { return is_application_installed(app_id); }

}  // namespace vl::commands
