#include "app/launch.h"
#include "app/local_store.h"
#include "commands/commands.h"

namespace vl::commands {

// Refuses to start files that no longer match the digests recorded at install time.
Result<void> launch_application(const Settings& settings, const std::string& app_id) {
  auto meta = read_local_meta(app_id);
  if (!meta) return fail("Application is not installed");
  if (!verify_installed_files(app_id, meta->version)) return fail("Application is not installed");
  return start_application(settings, app_id);
}

}  // namespace vl::commands
