// The window shell on GTK 4 + WebKitGTK 6.0: its start, event loop and end, the run's storage
// and the events sent to pages. Every GTK and WebKit call happens on the thread that runs the
// event loop; calls from other threads are queued to it.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <glib-unix.h>

#include "platform/embedded_assets.h"
#include "platform/shell_gtk.h"

namespace vl::platform {

namespace fs = std::filesystem;
using gtk::GObjectPtr;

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

// Events reach the pages at most this often (about once a frame at 60 Hz). A timer rather than a
// window's frame clock: the frame clock stops while a window is hidden or minimised, and events
// would then pile up for as long as a download runs.
constexpr gint64 EVENT_DELIVERY_INTERVAL_US = 16'000;

// A new folder of the form base/webview-XXXXXX; empty when it cannot be made.
fs::path make_folder_below(const fs::path& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return {};
  std::string pattern = (base / "webview-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// The web views' storage lives for one run in a folder of its own below the user's cache folder
// (or the temporary folder when that cannot be written), so nothing of it lands in the launcher's
// data folder. Empty when neither can be written.
fs::path make_run_folder(const std::string& bundle_identifier) {
  if (auto folder = make_folder_below(fs::path(g_get_user_cache_dir()) / bundle_identifier); !folder.empty()) {
    return folder;
  }
  return make_folder_below(fs::path(g_get_tmp_dir()) / bundle_identifier);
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

}  // namespace

Result<void> ShellBackend::start() {
  g_set_prgname(context_.package_name.c_str());
  g_set_application_name(context_.product_name.c_str());
  if (!gtk_init_check()) return fail("failed to initialize GTK: cannot open the display");
  automation_ = gtk::automation_requested();

  web_context_ = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      web_context_, gtk::APP_SCHEME,
      [](WebKitURISchemeRequest* request, gpointer backend) {
        auto* self = static_cast<ShellBackend*>(backend);
        auto* window = self->find_window(webkit_uri_scheme_request_get_web_view(request));
        if (window == nullptr || window->config.external) {
          const GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not an app window"));
          webkit_uri_scheme_request_finish_error(request, error.get());
          return;
        }
        gtk::serve_app_request(request);
      },
      this, nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, gtk::APP_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, gtk::APP_SCHEME);
  if (automation_) gtk::allow_automation(web_context_, *this);

  loop_.reset(g_main_loop_new(nullptr, FALSE));
  return {};
}

// The run's folder, the web views' storage in it and the default window icon. Made only once
// the setup hook has succeeded, so that a failed start-up writes none of it.
void ShellBackend::prepare_storage() {
  run_folder_ = make_run_folder(context_.bundle_identifier);
  if (run_folder_.empty()) {
    session_.reset(webkit_network_session_new_ephemeral());
    return;
  }
  session_.reset(webkit_network_session_new((run_folder_ / "data").c_str(), (run_folder_ / "cache").c_str()));
  filter_store_.reset(webkit_user_content_filter_store_new((run_folder_ / "content-filters").c_str()));
  install_default_icon(run_folder_ / "icons", context_.package_name);
}

void ShellBackend::open_main_window() {
  prepare_storage();
  if (auto* window = find_window(context_.main_window.label)) {
    attach_view(*window);
    guard_and_load(*window);
  }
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
  if (delivery_source_ != 0) g_source_remove(std::exchange(delivery_source_, 0));
  session_.reset();
  filter_store_.reset();
  if (!run_folder_.empty()) {
    std::error_code ec;
    fs::remove_all(run_folder_, ec);
  }
}

void ShellBackend::emit(std::string_view event, std::string_view payload_json) {
  if (ending()) return;
  if (!events_.push({std::string(event), std::string(payload_json)})) return;  // a delivery is arranged
  gtk::post_to_main([self = shared_from_this()] { self->schedule_delivery(); });
}

void ShellBackend::schedule_delivery() {
  if (delivery_source_ != 0) return;
  const gint64 due = last_delivery_ + EVENT_DELIVERY_INTERVAL_US;
  const gint64 now = g_get_monotonic_time();
  // The first event after a quiet spell goes at once; a stream of them goes once a frame.
  if (now >= due) {
    deliver_events();
    return;
  }
  delivery_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((due - now + 999) / 1000),
      [](gpointer backend) -> gboolean {
        auto* self = static_cast<ShellBackend*>(backend);
        self->delivery_source_ = 0;
        self->deliver_events();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void ShellBackend::deliver_events() {
  const auto script = gtk::emit_batch_script(events_.take());
  if (script.empty()) return;
  last_delivery_ = g_get_monotonic_time();
  for (auto& [label, window] : windows_) {
    if (window->config.external || window->view == nullptr) continue;
    const char* uri = webkit_web_view_get_uri(window->view);
    if (uri == nullptr || !gtk::is_app_origin(uri)) continue;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void WindowHandle::close() const {
  if (auto backend = backend_.lock()) backend->request_close(label_);
}

Result<void> AppHandle::emit(std::string_view event, std::string_view payload_json) const {
  if (!backend_) return fail("no window shell");
  backend_->emit(event, payload_json);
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
  backend->open_main_window();
  backend->run();
  backend->shut_down();
  return {};
}

}  // namespace vl::platform
