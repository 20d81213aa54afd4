#pragma once
// The GTK 4 + WebKitGTK 6.0 shell backend, shared between its files. Not part of the shell
// interface: only shell_gtk*.cpp include this.
//
//   shell_gtk.cpp             start-up, event loop, shut-down, the run's storage, events
//   shell_gtk_windows.cpp     the window registry: labels, windows and their web views
//   shell_gtk_replies.cpp     calls from pages and the replies that answer them
//   shell_gtk_navigation.cpp  which navigations a window may make, and the held-back ones
//   shell_gtk_scheme.cpp      the application origin, served from the embedded table
//   shell_gtk_bridge.cpp      the texts that cross the command bridge
//   shell_gtk_automation.cpp  WebKit's automation mode (test builds only)
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "platform/glib_owners.h"
#include "platform/shell.h"
#include "platform/shell_gtk_event_queue.h"

namespace vl::platform {

namespace gtk {

// Owners of GLib allocations.
using platform::GCharPtr;
using platform::GErrorPtr;
using platform::GObjectPtr;

// Runs work on the event-loop thread, after what is already queued there, from any thread. Work
// queued after the loop has ended never runs (and is never released).
void post_to_main(std::function<void()> work);

// The application origin: the custom scheme that serves the embedded front end.
inline constexpr const char* APP_SCHEME = "app";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";
bool is_app_origin(std::string_view uri);
// The address an app window opens for a path of the origin; "index.html" opens the root.
std::string app_url(std::string_view path);
// Answers one request of the app scheme from the embedded table.
void serve_app_request(WebKitURISchemeRequest* request);

// Command bridge. The page's half is a script built from ui/bridge and embedded at build time
// (defined by the generated page_bridge_data.cpp); each call arrives as one message text.
inline constexpr const char* BRIDGE_HANDLER = "vorlenix";
extern const std::string_view PAGE_BRIDGE_SCRIPT;

struct BridgeMessage {
  std::string name;
  CommandArgs args;
};
Result<BridgeMessage> parse_bridge_message(std::string_view text);
// What the page's pending promise receives: a one-character verdict and the JSON text.
std::string bridge_answer(bool ok, std::string_view json_text);

// The content rule that keeps top-frame documents whose URL begins with the prefix from loading.
std::string intercept_rule_json(std::string_view prefix);

}  // namespace gtk

class ShellBackend : public std::enable_shared_from_this<ShellBackend> {
 public:
  // One window of the registry. Its address is stable (the registry owns it through a pointer);
  // signal handlers get it as their data.
  struct Window {
    ShellBackend* backend;
    std::uint64_t serial;  // tells a window from a later one with the same label
    WindowConfig config;
    GtkWindow* window = nullptr;  // owned by GTK's list of toplevels
    gtk::GObjectPtr<WebKitUserContentManager> content{};
    gtk::GObjectPtr<WebKitWebView> view_ref{};  // keeps the view alive until its handlers are gone
    WebKitWebView* view = nullptr;       // null until the view is attached
  };

  ShellBackend(AppContext context, CommandHandler handler)
      : context_(std::move(context)), handler_(std::move(handler)) {}
  ShellBackend(const ShellBackend&) = delete;
  ShellBackend& operator=(const ShellBackend&) = delete;

  // shell_gtk.cpp. In this order: start, create_main_window (a window not yet shown and without its
  // web view, so that nothing is written anywhere until the setup hook has succeeded), the setup
  // hook, open_main_window, run, shut_down.
  Result<void> start();
  void open_main_window();
  void run();
  void shut_down();
  const AppContext& context() const { return context_; }

  // Any thread.
  Result<WindowHandle> build_window(WindowConfig config);
  void request_close(std::string label);
  // Queues the event for every app window; see shell_gtk_event_queue.h.
  void emit(std::string_view event, std::string_view payload_json);

  // shell_gtk_windows.cpp
  Result<void> create_main_window();
  Window* find_window(const std::string& label);
  Window* find_window(WebKitWebView* view);

  // shell_gtk_replies.cpp: one call from a page of the window.
  void handle_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);

  // shell_gtk_navigation.cpp
  bool decide_policy(Window& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool load_failed(Window& window, const char* failing_uri);
  // Loads the window's page once what guards its navigations is in place.
  void guard_and_load(Window& window);
  void load(Window& window);

 private:
  bool ending() {
    std::lock_guard lock(mutex_);
    return ending_;
  }
  void prepare_storage();
  // Event-loop thread: hands the queued events to the pages now, or arranges it for when the
  // frame interval since the last delivery has passed.
  void schedule_delivery();
  void deliver_events();

  // shell_gtk_windows.cpp
  Result<void> register_label(const std::string& label);
  Window& create_window(WindowConfig config);
  // Gives the window its web view and shows it (unless it is to stay hidden).
  void attach_view(Window& window);
  void forget(Window* window);

  const AppContext context_;
  const CommandHandler handler_;
  bool automation_ = false;
  WebKitWebContext* web_context_ = nullptr;  // the process's default context, never released
  gtk::GObjectPtr<WebKitNetworkSession> session_;
  gtk::GObjectPtr<WebKitUserContentFilterStore> filter_store_;
  std::filesystem::path run_folder_;
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop_{nullptr, g_main_loop_unref};

  std::map<std::string, std::unique_ptr<Window>> windows_;  // event-loop thread only
  std::uint64_t next_serial_ = 0;
  gtk::EventQueue events_;
  guint delivery_source_ = 0;   // event-loop thread only: the timer of the next delivery
  gint64 last_delivery_ = 0;    // event-loop thread only: monotonic microseconds

  std::mutex mutex_;  // guards what other threads touch: the labels in use and the end flag
  std::set<std::string> labels_;
  bool ending_ = false;
};

namespace gtk {

#ifdef VORLENIX_AUTOMATION
// shell_gtk_automation.cpp: WebKit's automation mode, driven by WebKitWebDriver. It exists only in
// test builds, and only when the process was started with --automation.
bool automation_requested();
void allow_automation(WebKitWebContext* context, ShellBackend& backend);
#else
inline bool automation_requested() { return false; }
inline void allow_automation(WebKitWebContext*, ShellBackend&) {}
#endif

}  // namespace gtk

}  // namespace vl::platform
