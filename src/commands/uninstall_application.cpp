#include "app/local_store.h"
#include "commands/commands.h"

namespace vl::commands {

Result<void> uninstall_application(const std::string& app_id) { return remove_application(app_id); }

}  // namespace vl::commands
