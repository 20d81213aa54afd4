#include "app/launch.h"
#include "app/local_store.h"
#include "commands/commands.h"

namespace vl::commands {

// Refuses to start files that no longer match the digests recorded at install time. The record is
// read once: the check and the start use the same one, so a "meta.json" replaced in between
// cannot lead the start to files that were never checked.
Result<void> launch_application(const Settings& settings, const std::string& app_id, std::stop_token stop) {
  auto meta = read_local_meta(app_id);
  if (!meta) return fail("Application is not installed");
  if (!installed_files_match(app_id, *meta)) return fail("Application is not installed");
  return start_application(settings, app_id, *meta, std::move(stop));
}

}  // namespace vl::commands
