#pragma once
// The eleven command functions the dispatcher calls. Each hands over to the application store,
// the catalogue, the installer or the account code and returns the result the call is answered
// with. Those that wait on the network take the task's stop token: a stop request (the launcher
// ending) ends the wait, and the command then fails as it would on a lost connection.
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/records.h"
#include "auth/user.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "platform/shell.h"
#include "utils/error.h"

namespace vl::commands {

// How many functions follow: the dispatcher's table must hold an entry for each.
inline constexpr std::size_t COMMAND_COUNT = 11;

std::optional<User> get_me(const Settings& settings, std::stop_token stop);
// The sign-in completion, once the window hands over a code, runs as a task of `tasks`.
Result<void> sign_in(const Settings& settings, platform::AppHandle app, TaskGroup& tasks);
Result<void> sign_out(const Settings& settings, std::stop_token stop);
bool is_installed(std::string app_id);
bool update_available(const Settings& settings, const std::string& app_id, std::stop_token stop);
Result<void> launch_application(const Settings& settings, const std::string& app_id, std::stop_token stop);
Result<void> update_application(const Settings& settings, platform::AppHandle app, std::string app_id,
                                std::stop_token stop);
Result<void> install_application(const Settings& settings, platform::AppHandle app, std::string app_id,
                                 std::stop_token stop);
Result<void> uninstall_application(const std::string& app_id, std::stop_token stop);
Result<std::vector<ApplicationMeta>> get_available_applications(const Settings& settings, std::stop_token stop);
std::optional<ApplicationLocalMeta> get_application_local_meta(const std::string& app_id);

}  // namespace vl::commands
