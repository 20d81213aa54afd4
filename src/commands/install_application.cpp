#include "app/catalogue.h"
#include "app/install.h"
#include "app/local_store.h"
#include "commands/commands.h"
#include "commands/install_progress.h"

namespace vl::commands {

Result<void> install_application(const Settings& settings, platform::AppHandle app, std::string app_id,
                                 std::stop_token stop) {
  auto meta = fetch_application_meta(settings, app_id, stop);
  if (!meta) return std::unexpected(meta.error());
  const std::string wanted_version = meta->latest_version;
  auto held = lock_applications({meta->id}, platform::LockMode::exclusive, stop);
  if (!held) return std::unexpected(held.error());
  const auto progress = install_progress_callback(std::move(app), app_id);
  return install_latest_version(settings, progress, std::move(*meta), wanted_version, std::move(*held),
                                std::move(stop));
}

}  // namespace vl::commands
