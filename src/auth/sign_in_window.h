#pragma once
// The sign-in window: the web service's sign-in page in a window of its own, whose navigation
// hook catches the final navigation to the callback page and hands the code on.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/settings.h"
#include "core/task_group.h"
#include "platform/shell.h"
#include "utils/error.h"

namespace vl {

inline constexpr const char* AUTH_WINDOW_LABEL = "auth";

// The window's handle, shared by the opener (until it has stored the handle) and the hook (for as
// long as the shell keeps it). A new slot for every window.
struct AuthWindowSlot {
  std::mutex mutex;
  std::optional<platform::WindowHandle> window;
};

struct AuthNavigationCaptures {
  platform::AppHandle app;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<AuthWindowSlot> auth_window_slot;
  // Where the completion runs. The hook runs only inside the shell's event loop, which ends before
  // the group does.
  TaskGroup* tasks = nullptr;
};

// True lets the navigation go on. A navigation to CALLBACK_URL is cancelled; with a "code" in its
// query it also closes the window and starts complete_sign_in with the decoded code as a task.
bool on_auth_navigation(const AuthNavigationCaptures& captures, const std::string& url);

// Builds the window "auth" on SERVICE_BASE + "/api/auth/google/generate?callback_uri=" +
// CALLBACK_URL. Does not wait for the window to appear.
Result<void> open_sign_in_window(const Settings& settings, const platform::AppHandle& app, TaskGroup& tasks);

}  // namespace vl
