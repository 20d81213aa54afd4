// The window shell on GTK 4 + WebKitGTK 6.0. Every GTK and WebKit call happens on the thread that
// runs the event loop; calls from other threads are queued to it.
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "platform/embedded_assets.h"
#include "platform/shell_gtk.h"

namespace vl::platform {

namespace fs = std::filesystem;
using gtk::GCharPtr;
using gtk::GObjectPtr;
using nlohmann::json;

namespace gtk {

void post_to_main(std::function<void()> work) {
  using Work = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace gtk

namespace {

std::string json_text(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// WebKit's automation mode exists only in test builds, and only when the process was started
// with --automation (WebKitWebDriver starts it so).
bool automation_requested() {
#ifdef VORLENIX_AUTOMATION
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  for (bool program = true; std::getline(in, argument, '\0'); program = false) {
    if (!program && argument == "--automation") return true;
  }
#endif
  return false;
}

// The web views' storage lives for one run in a folder of its own below the user's cache folder,
// so nothing of it lands in the launcher's data folder. Empty when it cannot be made.
fs::path make_run_folder(const std::string& bundle_identifier) {
  const fs::path base = fs::path(g_get_user_cache_dir()) / bundle_identifier;
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return {};
  std::string pattern = (base / "webview-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// GTK 4 takes window icons from the icon theme only, so the embedded pixels become the icon of
// that name in the fallback theme, in a folder added to the theme's search path.
void install_default_icon(const fs::path& folder, const std::string& icon_name) {
  const auto size = std::to_string(DEFAULT_WINDOW_ICON_SIDE);
  const auto apps = folder / "hicolor" / (size + "x" + size) / "apps";
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return;
  GBytes* pixels = g_bytes_new_static(DEFAULT_WINDOW_ICON.data(), DEFAULT_WINDOW_ICON.size());
  GObjectPtr<GdkTexture> texture(gdk_memory_texture_new(DEFAULT_WINDOW_ICON_SIDE, DEFAULT_WINDOW_ICON_SIDE,
                                                        GDK_MEMORY_R8G8B8A8, pixels, DEFAULT_WINDOW_ICON_SIDE * 4));
  g_bytes_unref(pixels);
  const auto file = apps / (icon_name + ".png");
  if (!gdk_texture_save_to_png(texture.get(), file.c_str())) return;
  gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()), folder.c_str());
  gtk_window_set_default_icon_name(icon_name.c_str());
}

// What the page's promise gets back: answered once on the event-loop thread; the WebKit objects
// are released there too, whichever thread lets go of the last share.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

std::shared_ptr<Reply> make_reply(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto* raw = new PendingReply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  std::shared_ptr<PendingReply> pending(raw, [](PendingReply* p) {
    gtk::post_to_main([p] {
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->context);
      delete p;
    });
  });
  return std::make_shared<Reply>([pending](bool ok, std::string text) {
    gtk::post_to_main([pending, ok, text = std::move(text)] {
      GObjectPtr<JSCValue> answer(jsc_value_new_string(pending->context, gtk::bridge_answer(ok, text).c_str()));
      webkit_script_message_reply_return_value(pending->reply, answer.get());
    });
  });
}

}  // namespace

class ShellBackend : public std::enable_shared_from_this<ShellBackend> {
 public:
  ShellBackend(AppContext context, CommandHandler handler)
      : context_(std::move(context)), handler_(std::move(handler)) {}
  ShellBackend(const ShellBackend&) = delete;
  ShellBackend& operator=(const ShellBackend&) = delete;

  Result<void> start();
  // The main window exists (but loads nothing) before the setup hook runs.
  Result<void> create_main_window();
  void load_main_window();
  void run();
  void shut_down();

  Result<WindowHandle> build_window(WindowConfig config);
  void request_close(std::string label);
  void emit(std::string script);

 private:
  struct Window {
    ShellBackend* backend;
    WindowConfig config;
    GtkWindow* window = nullptr;  // owned by GTK's list of toplevels
    GObjectPtr<WebKitUserContentManager> content;
    GObjectPtr<WebKitWebView> view_ref;  // keeps the view alive until its handlers are gone
    WebKitWebView* view = nullptr;
  };

  bool ending() {
    std::lock_guard lock(mutex_);
    return ending_;
  }
  Result<void> register_label(const std::string& label);
  Window* find_window(const std::string& label);
  Window* find_window(WebKitWebView* view);
  Window& create_window(WindowConfig config);
  void load(Window& window);
  void forget(Window* window);
  void handle_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);
  bool decide_policy(Window& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer window);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer window);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_view_close(WebKitWebView*, gpointer window);
  static void on_window_destroy(GtkWidget*, gpointer window);
  static void on_app_request(WebKitURISchemeRequest* request, gpointer backend);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer backend);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer backend);

  const AppContext context_;
  const CommandHandler handler_;
  bool automation_ = false;
  WebKitWebContext* web_context_ = nullptr;  // the process's default context, never released
  GObjectPtr<WebKitNetworkSession> session_;
  fs::path run_folder_;
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop_{nullptr, g_main_loop_unref};

  std::map<std::string, std::unique_ptr<Window>> windows_;  // event-loop thread only

  std::mutex mutex_;  // guards what other threads touch: the labels in use and the end flag
  std::set<std::string> labels_;
  bool ending_ = false;
};

Result<void> ShellBackend::start() {
  g_set_prgname(context_.package_name.c_str());
  g_set_application_name(context_.product_name.c_str());
  if (!gtk_init_check()) return fail("failed to initialize GTK: cannot open the display");
  automation_ = automation_requested();

  web_context_ = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web_context_, gtk::APP_SCHEME, on_app_request, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, gtk::APP_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, gtk::APP_SCHEME);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  run_folder_ = make_run_folder(context_.bundle_identifier);
  if (run_folder_.empty()) {
    session_.reset(webkit_network_session_new_ephemeral());
  } else {
    session_.reset(webkit_network_session_new((run_folder_ / "data").c_str(), (run_folder_ / "cache").c_str()));
    install_default_icon(run_folder_ / "icons", context_.package_name);
  }
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  return {};
}

Result<void> ShellBackend::register_label(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (ending_) return fail("the event loop has ended");
  if (!labels_.insert(label).second) return fail("a window with the label `" + label + "` already exists");
  return {};
}

Result<void> ShellBackend::create_main_window() {
  if (auto registered = register_label(context_.main_window.label); !registered) return registered;
  create_window(context_.main_window);
  return {};
}

void ShellBackend::load_main_window() {
  if (auto* window = find_window(context_.main_window.label)) load(*window);
}

Result<WindowHandle> ShellBackend::build_window(WindowConfig config) {
  if (auto registered = register_label(config.label); !registered) return std::unexpected(registered.error());
  auto label = config.label;
  gtk::post_to_main([self = shared_from_this(), config = std::move(config)] {
    if (self->ending()) return;
    self->load(self->create_window(config));
  });
  return WindowHandle(std::move(label), weak_from_this());
}

void ShellBackend::request_close(std::string label) {
  if (ending()) return;
  gtk::post_to_main([self = shared_from_this(), label = std::move(label)] {
    if (auto* window = self->find_window(label)) gtk_window_destroy(window->window);
  });
}

void ShellBackend::emit(std::string script) {
  if (ending()) return;
  gtk::post_to_main([self = shared_from_this(), script = std::move(script)] {
    for (auto& [label, window] : self->windows_) {
      const char* uri = webkit_web_view_get_uri(window->view);
      if (window->config.external || uri == nullptr || !gtk::is_app_origin(uri)) continue;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

ShellBackend::Window* ShellBackend::find_window(const std::string& label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

ShellBackend::Window* ShellBackend::find_window(WebKitWebView* view) {
  for (auto& [label, window] : windows_) {
    if (window->view == view) return window.get();
  }
  return nullptr;
}

ShellBackend::Window& ShellBackend::create_window(WindowConfig config) {
  auto owned = std::make_unique<Window>();
  owned->backend = this;
  owned->config = std::move(config);
  Window& window = *owned;
  const auto& options = window.config;

  // Every window answers bridge calls, so that a page outside the application origin is refused
  // with a reason; only app windows get the page's half of the bridge.
  window.content.reset(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(window.content.get(), gtk::BRIDGE_HANDLER,
                                                                         nullptr);
  g_signal_connect(window.content.get(), "script-message-with-reply-received::vorlenix",
                   G_CALLBACK(on_script_message), &window);
  if (!options.external) {
    const std::string source(gtk::bridge_script());
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(window.content.get(), script);
    webkit_user_script_unref(script);
  }

  const bool automated = automation_ && options.label == context_.main_window.label;
  WebKitNetworkSession* session = session_.get();
  if (automated) {
    if (auto* for_automation = webkit_web_context_get_network_session_for_automation(web_context_)) {
      session = for_automation;
    }
  }
  window.view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "network-session",
                                             session, "user-content-manager", window.content.get(),
                                             "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr)));
  window.view_ref.reset(window.view);
#ifdef VORLENIX_WEB_INSPECTOR
  // Demo builds: the inspector's console can call commands the front end has no control for.
  if (!options.external) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(window.view), TRUE);
#endif
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(window.view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(window.view, "close", G_CALLBACK(on_view_close), &window);

  window.window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window.window, options.title.c_str());
  gtk_window_set_default_size(window.window, options.width, options.height);
  gtk_window_set_resizable(window.window, options.resizable);
  gtk_window_set_decorated(window.window, options.decorations);
  gtk_window_set_child(window.window, GTK_WIDGET(window.view));
  g_signal_connect(window.window, "destroy", G_CALLBACK(on_window_destroy), &window);

  windows_.emplace(options.label, std::move(owned));
  if (options.visible) {
    if (options.focus) {
      gtk_window_present(window.window);
    } else {
      gtk_widget_set_visible(GTK_WIDGET(window.window), TRUE);
    }
  }
  return window;
}

void ShellBackend::load(Window& window) {
  const auto url = window.config.external ? window.config.url : gtk::app_url(window.config.url);
  webkit_web_view_load_uri(window.view, url.c_str());
}

void ShellBackend::forget(Window* window) {
  g_signal_handlers_disconnect_by_data(window->content.get(), window);
  g_signal_handlers_disconnect_by_data(window->view, window);
  const auto label = window->config.label;
  windows_.erase(label);
  {
    std::lock_guard lock(mutex_);
    labels_.erase(label);
  }
  if (windows_.empty()) g_main_loop_quit(loop_.get());
}

void ShellBackend::run() {
  // A termination request closes every window, so the loop ends the way it always does and the
  // run's web-view folder is removed.
  auto close_all = [](gpointer backend) -> gboolean {
    auto* self = static_cast<ShellBackend*>(backend);
    std::vector<GtkWindow*> open;
    for (auto& [label, window] : self->windows_) open.push_back(window->window);
    for (auto* window : open) gtk_window_destroy(window);
    return G_SOURCE_CONTINUE;
  };
  const guint on_term = g_unix_signal_add(SIGTERM, close_all, this);
  const guint on_int = g_unix_signal_add(SIGINT, close_all, this);
  g_main_loop_run(loop_.get());
  g_source_remove(on_term);
  g_source_remove(on_int);
}

void ShellBackend::shut_down() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  while (!windows_.empty()) gtk_window_destroy(windows_.begin()->second->window);
  session_.reset();
  if (!run_folder_.empty()) {
    std::error_code ec;
    fs::remove_all(run_folder_, ec);
  }
}

void ShellBackend::handle_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto answer = make_reply(message, reply);
  const char* uri = webkit_web_view_get_uri(window.view);
  const std::string url = uri != nullptr ? uri : "";
  // Only pages of the application origin reach the dispatcher.
  if (window.config.external || !gtk::is_app_origin(url)) {
    answer->reject(json_text(no_access_scope_message(window.config.label, url)));
    return;
  }
  GCharPtr text(jsc_value_to_string(message));
  auto parsed = gtk::parse_bridge_message(text ? text.get() : "");
  if (!parsed) {
    answer->reject(json_text(parsed.error().message));
    return;
  }
  const auto name = parsed->name;
  CommandCall call{.name = name, .args = std::move(parsed->args), .app = AppHandle(shared_from_this()), .reply = answer};
  bool taken = false;
  try {
    taken = handler_(std::move(call));
  } catch (const std::exception& e) {
    answer->reject(json_text(e.what()));
    return;
  }
  if (!taken) answer->reject(json_text("Command " + name + " not found"));
}

bool ShellBackend::decide_policy(Window& window, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;

  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  bool allowed = false;
  if (!window.config.external) {
    // App windows never leave the application origin, in any frame.
    allowed = gtk::is_app_origin(url);
  } else {
    try {
      allowed = !window.config.on_navigation || window.config.on_navigation(url);
    } catch (...) {
      allowed = false;
    }
  }
  if (allowed) return false;  // WebKit's default: go on
  webkit_policy_decision_ignore(decision);
  return true;
}

gboolean ShellBackend::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                         gpointer window) {
  auto* self = static_cast<Window*>(window);
  self->backend->handle_call(*self, message, reply);
  return TRUE;
}

gboolean ShellBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer window) {
  auto* self = static_cast<Window*>(window);
  return self->backend->decide_policy(*self, decision, type) ? TRUE : FALSE;
}

void ShellBackend::on_view_close(WebKitWebView*, gpointer window) {
  gtk_window_destroy(static_cast<Window*>(window)->window);
}

void ShellBackend::on_window_destroy(GtkWidget*, gpointer window) {
  auto* self = static_cast<Window*>(window);
  self->backend->forget(self);
}

void ShellBackend::on_app_request(WebKitURISchemeRequest* request, gpointer backend) {
  auto* self = static_cast<ShellBackend*>(backend);
  auto* window = self->find_window(webkit_uri_scheme_request_get_web_view(request));
  if (window == nullptr || window->config.external) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not an app window");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gtk::serve_app_request(request);
}

void ShellBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer backend) {
  auto* self = static_cast<ShellBackend*>(backend);
  unsigned version[3] = {0, 0, 0};
  std::sscanf(self->context_.version.c_str(), "%u.%u.%u", &version[0], &version[1], &version[2]);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->context_.package_name.c_str());
  webkit_application_info_set_version(info, version[0], version[1], version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

// The driver is handed the launcher's own main window rather than a new one.
WebKitWebView* ShellBackend::on_automation_create_view(WebKitAutomationSession*, gpointer backend) {
  auto* self = static_cast<ShellBackend*>(backend);
  auto* window = self->find_window(self->context_.main_window.label);
  if (window == nullptr || !webkit_web_view_is_controlled_by_automation(window->view)) return nullptr;
  return window->view;
}

void WindowHandle::close() const {
  if (auto backend = backend_.lock()) backend->request_close(label_);
}

Result<void> AppHandle::emit(std::string_view event, std::string_view payload_json) const {
  if (!backend_) return fail("no window shell");
  backend_->emit(gtk::emit_script(event, payload_json));
  return {};
}

Result<WindowHandle> AppHandle::build_window(WindowConfig config) const {
  if (!backend_) return fail("no window shell");
  return backend_->build_window(std::move(config));
}

Result<void> run_shell(const AppContext& context, SetupHook setup, CommandHandler handler) {
  auto backend = std::make_shared<ShellBackend>(context, std::move(handler));
  if (auto started = backend->start(); !started) return started;
  if (auto created = backend->create_main_window(); !created) return created;

  // The hook runs before the page is requested, so no call can come before it.
  if (auto done = setup(AppHandle(backend)); !done) {
    backend->shut_down();
    return done;
  }
  backend->load_main_window();
  backend->run();
  backend->shut_down();
  return {};
}

}  // namespace vl::platform
