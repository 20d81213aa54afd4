#include "app/launch.h"
#include "app/local_store.h"
#include "commands/commands.h"

namespace vl::commands {

// Refuses to start files that no longer match the digests recorded at install time. The record is
// read once: the check and the start use the same one, so a "meta.json" replaced in between
// cannot lead the start to files that were never checked. The shared lock keeps installs, updates
// and uninstalls out from the check to the start.
Result<void> launch_application(const Settings& settings, const std::string& app_id, std::stop_token stop) {
  // Nothing to start: no lock file is made for an application that was never there.
  if (!application_folder_exists(app_id)) return fail(std::string(APPLICATION_NOT_INSTALLED));
  auto held = lock_applications({app_id}, platform::LockMode::shared, stop);
  if (!held) return std::unexpected(held.error());
  auto meta = read_local_meta(app_id);
  if (!meta) return fail(std::string(APPLICATION_NOT_INSTALLED));
  if (!installed_files_match(app_id, *meta, stop)) return fail(std::string(APPLICATION_NOT_INSTALLED));
  return start_application(settings, app_id, *meta, std::move(*held), std::move(stop));
}

}  // namespace vl::commands
