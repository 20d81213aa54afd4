#include "auth/sign_in_window.h"

#include "auth/auth_navigation.h"
#include "auth/sign_in_completion.h"
#include "auth/url.h"

namespace vl {

bool on_auth_navigation(const AuthNavigationCaptures& captures, const std::string& url) {
  auto navigation = classify_auth_navigation(captures.settings->callback_url, url);
  if (!navigation.is_callback) return true;
  if (!navigation.code) return false;  // the window stays on the page it shows

  std::lock_guard lock(captures.auth_window_slot->mutex);
  if (captures.auth_window_slot->window) captures.auth_window_slot->window->close();
  // A task that cannot be started ends the sign-in here, as any failure of the exchange does.
  (void)captures.tasks->start(
      [settings = captures.settings, app = captures.app, code = std::move(*navigation.code)](std::stop_token stop) {
        complete_sign_in(*settings, app, code, std::move(stop));
      });
  return false;
}

Result<void> open_sign_in_window(const Settings& settings, const platform::AppHandle& app, TaskGroup& tasks) {
  auto slot = std::make_shared<AuthWindowSlot>();
  auto page = parse_url(settings.service_base + "/api/auth/google/generate?callback_uri=" + settings.callback_url, false);
  if (!page) return std::unexpected(page.error());

  AuthNavigationCaptures captures{
      .app = app, .settings = std::make_shared<const Settings>(settings), .auth_window_slot = slot, .tasks = &tasks};
  auto window = app.build_window(platform::WindowConfig{
      .label = AUTH_WINDOW_LABEL,
      .title = "Vorlenix Launcher",
      .url = page->serialised,
      .external = true,
      .width = 400,
      .height = 600,
      // The hook cancels every navigation to the callback anyway; the shell holds back the
      // window's top-level ones and tells the hook of each.
      .intercept_prefix = settings.callback_url,
      .on_navigation = [captures](const std::string& url) { on_auth_navigation(captures, url); },
  });
  if (!window) return fail("failed to build auth window");

  std::lock_guard lock(slot->mutex);
  slot->window = std::move(*window);
  return {};
}

}  // namespace vl
