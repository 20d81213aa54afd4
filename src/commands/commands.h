#pragma once
// The eleven command functions the dispatcher calls. Each hands over to the application store,
// the catalogue, the installer or the account code and returns the result the call is answered
// with.
#include <optional>
#include <string>
#include <vector>

#include "app/records.h"
#include "auth/user.h"
#include "lib/settings.h"
#include "platform/shell.h"
#include "utils/error.h"

namespace vl::commands {

std::optional<User> get_me(const Settings& settings);
Result<void> sign_in(const Settings& settings, platform::AppHandle app);
Result<void> sign_out(const Settings& settings);
bool is_installed(std::string app_id);
bool update_available(const Settings& settings, const std::string& app_id);
Result<void> launch_application(const Settings& settings, const std::string& app_id);
Result<void> update_application(const Settings& settings, platform::AppHandle app, std::string app_id);
Result<void> install_application(const Settings& settings, platform::AppHandle app, std::string app_id);
Result<void> uninstall_application(const std::string& app_id);
Result<std::vector<ApplicationMeta>> get_available_applications(const Settings& settings);
std::optional<ApplicationLocalMeta> get_application_local_meta(const std::string& app_id);

}  // namespace vl::commands
