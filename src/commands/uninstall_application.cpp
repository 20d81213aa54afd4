#include "app/local_store.h"
#include "commands/commands.h"

namespace vl::commands {

Result<void> uninstall_application(const std::string& app_id, std::stop_token stop) {
  // Nothing to remove: no lock file is made for an application that was never there.
  if (!application_folder_exists(app_id)) return fail(std::string(APPLICATION_NOT_INSTALLED));
  auto held = lock_applications({app_id}, platform::LockMode::exclusive, std::move(stop));
  if (!held) return std::unexpected(held.error());
  return remove_application(app_id);
}

}  // namespace vl::commands
