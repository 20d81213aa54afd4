#include "app/local_store.h"
#include "commands/commands.h"

namespace vl::commands {

Result<void> uninstall_application(const std::string& app_id, std::stop_token stop) {
  auto held = lock_installed_applications(platform::LockMode::exclusive, std::move(stop));
  if (!held) return std::unexpected(held.error());
  return remove_application(app_id);
}

}  // namespace vl::commands
