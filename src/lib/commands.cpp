#include "lib/commands.h"

#include "app/catalogue.h"
#include "app/install.h"
#include "app/launch.h"
#include "app/local_store.h"
#include "auth/session_requests.h"
#include "auth/sign_in_window.h"
#include "lib/install_progress.h"

namespace vl::commands {

// Every failure is the answer null: no session, no answer, or an answer that holds no user.
std::optional<User> get_me(const Settings& settings, std::stop_token stop) {
  auto user = query_signed_in_user(settings, std::move(stop));
  if (!user) return std::nullopt;
  return std::move(*user);
}

Result<void> sign_in(const Settings& settings, platform::AppHandle app, TaskGroup& tasks) {
  return open_sign_in_window(settings, app, tasks);
}

Result<void> sign_out(const Settings& settings, std::stop_token stop) {
  return sign_out_session(settings, std::move(stop));
}

bool is_installed(std::string app_id) { return is_application_installed(app_id); }

// Any failure answers false; its text goes nowhere.
bool update_available(const Settings& settings, const std::string& app_id, std::stop_token stop) {
  return check_update(settings, app_id, std::move(stop)).value_or(false);
}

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

// Removes the installed application first, so the whole latest version is downloaded afresh. The
// removal and the install are one change under one hold of the locks of both folders (the
// metadata's id may name another).
Result<void> update_application(const Settings& settings, platform::AppHandle app, std::string app_id,
                                std::stop_token stop) {
  auto meta = fetch_application_meta(settings, app_id, stop);
  if (!meta) return std::unexpected(meta.error());
  const std::string wanted_version = meta->latest_version;
  auto held = lock_applications({app_id, meta->id}, platform::LockMode::exclusive, stop);
  if (!held) return std::unexpected(held.error());
  if (auto removed = remove_application(app_id); !removed) return removed;
  const auto progress = install_progress_callback(std::move(app), app_id);
  return install_latest_version(settings, progress, std::move(*meta), wanted_version, std::move(*held),
                                std::move(stop));
}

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

Result<void> uninstall_application(const std::string& app_id, std::stop_token stop) {
  // Nothing to remove: no lock file is made for an application that was never there.
  if (!application_folder_exists(app_id)) return fail(std::string(APPLICATION_NOT_INSTALLED));
  auto held = lock_applications({app_id}, platform::LockMode::exclusive, std::move(stop));
  if (!held) return std::unexpected(held.error());
  return remove_application(app_id);
}

Result<std::vector<ApplicationMeta>> get_available_applications(const Settings& settings, std::stop_token stop) {
  return list_applications(settings, std::move(stop));
}

// Null for every failure: the front end only asks whether there is a record to show.
std::optional<ApplicationLocalMeta> get_application_local_meta(const std::string& app_id) {
  auto meta = read_local_meta(app_id);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

}  // namespace vl::commands
