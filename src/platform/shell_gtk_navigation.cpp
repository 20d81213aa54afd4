// Which navigations a window may make. App windows stay on the application origin in every frame.
// External windows go where their pages lead, except that a top-level navigation to a URL under
// the window's intercept prefix is held back before any request for it is sent and handed to the
// window's hook; a frame's navigation to such a URL is left alone.
//
// WebKitGTK does not say which frame a navigation is for when it asks for a decision: the
// navigation action carries no such flag (its frame name is only the target of a new window), and
// the top frame's load events and the response decision's main-resource flag come only once the
// request has gone out. So the shell tells them apart this way:
// - a first request: a content rule limited to the top frame keeps the document from loading
//   before anything is sent, and WebKit reports that as a failed load, which it raises for the top
//   frame only;
// - a redirect hop: when WebKit asks about a hop of the top frame it has already moved the view's
//   URI to the hop's target, while a frame's hop leaves that URI alone. (Should a top-frame hop
//   ever be missed here, the content rule still keeps it from loading.)
#include "platform/shell_gtk.h"

namespace vl::platform {

using gtk::GCharPtr;
using nlohmann::json;

namespace gtk {

std::string intercept_rule_json(std::string_view prefix) {
  std::string pattern = "^";
  for (char c : prefix) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  const json trigger = {{"url-filter", pattern},
                        {"url-filter-is-case-sensitive", true},
                        {"resource-type", {"document"}},
                        {"load-context", {"top-frame"}}};
  return json::array({{{"trigger", trigger}, {"action", {{"type", "block"}}}}}).dump();
}

}  // namespace gtk

namespace {

bool intercepted(const ShellBackend::Window& window, std::string_view url) {
  const auto& prefix = window.config.intercept_prefix;
  return window.config.external && !prefix.empty() && url.starts_with(prefix);
}

void tell_hook(const ShellBackend::Window& window, const std::string& url) {
  if (!window.config.on_navigation) return;
  try {
    window.config.on_navigation(url);
  } catch (...) {
    // The navigation stays held back whatever the hook meets.
  }
}

}  // namespace

bool ShellBackend::decide_policy(Window& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;

  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  if (!window.config.external) {
    // App windows never leave the application origin, in any frame.
    if (gtk::is_app_origin(url)) return false;  // WebKit's default: go on
    webkit_policy_decision_ignore(decision);
    return true;
  }
  const char* top_uri = webkit_web_view_get_uri(window.view);
  if (webkit_navigation_action_is_redirect(action) && intercepted(window, url) && top_uri != nullptr &&
      url == top_uri) {
    webkit_policy_decision_ignore(decision);
    tell_hook(window, url);
    return true;
  }
  return false;
}

// Raised for the top frame only. A load under the prefix fails here because the content rule held
// it back; no error page replaces the page the window shows.
bool ShellBackend::load_failed(Window& window, const char* failing_uri) {
  if (failing_uri == nullptr || !intercepted(window, failing_uri)) return false;
  tell_hook(window, failing_uri);
  return true;
}

void ShellBackend::guard_and_load(Window& window) {
  if (!window.config.external || window.config.intercept_prefix.empty()) {
    load(window);
    return;
  }
  // Without a place for the content rule the page is never loaded, so that nothing can pass by the
  // hook.
  if (!filter_store_) return;
  struct Pending {
    std::weak_ptr<ShellBackend> backend;
    std::string label;
    std::uint64_t serial;
  };
  const auto rule = gtk::intercept_rule_json(window.config.intercept_prefix);
  GCharPtr identifier(g_compute_checksum_for_string(G_CHECKSUM_SHA256, window.config.intercept_prefix.c_str(), -1));
  GBytes* source = g_bytes_new(rule.data(), rule.size());
  webkit_user_content_filter_store_save(
      filter_store_.get(), identifier.get(), source, nullptr,
      [](GObject* store, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, nullptr);
        if (filter == nullptr) return;  // the page stays unloaded
        auto backend = pending->backend.lock();
        auto* window = backend ? backend->find_window(pending->label) : nullptr;
        if (window != nullptr && window->serial == pending->serial && window->view != nullptr) {
          webkit_user_content_manager_add_filter(window->content.get(), filter);
          backend->load(*window);
        }
        webkit_user_content_filter_unref(filter);
      },
      new Pending{weak_from_this(), window.config.label, window.serial});
  g_bytes_unref(source);
}

}  // namespace vl::platform
