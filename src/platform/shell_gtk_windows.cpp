// The window registry of the GTK shell: labels are taken at once on any thread; the windows and
// their web views are made, found and forgotten on the event-loop thread.
#include <vector>

#include "platform/shell_gtk.h"

namespace vl::platform {

namespace {

// Signal handlers get the registry's window as their data.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer window) {
  auto* self = static_cast<ShellBackend::Window*>(window);
  self->backend->handle_call(*self, message, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer window) {
  auto* self = static_cast<ShellBackend::Window*>(window);
  return self->backend->decide_policy(*self, decision, type) ? TRUE : FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError*, gpointer window) {
  auto* self = static_cast<ShellBackend::Window*>(window);
  return self->backend->load_failed(*self, failing_uri) ? TRUE : FALSE;
}

// A desktop window has no browser menu: its Reload would make the page forget an install that goes
// on. Builds with the inspector keep the menu's one entry that opens it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
#ifdef VORLENIX_WEB_INSPECTOR
  std::vector<WebKitContextMenuItem*> others;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
    if (webkit_context_menu_item_get_stock_action(entry) != WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
      others.push_back(entry);
    }
  }
  for (auto* entry : others) webkit_context_menu_remove(menu, entry);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
#else
  (void)menu;
  return TRUE;  // no menu at all
#endif
}

// Shift+F10 and the Menu key open a text-editing menu of the web view's own (not through
// context-menu), so the window takes them before the web view sees them.
gboolean on_key_pressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer) {
  const bool shift_f10 = keyval == GDK_KEY_F10 && (state & GDK_SHIFT_MASK) != 0;
  return shift_f10 || keyval == GDK_KEY_Menu ? TRUE : FALSE;
}

// window.open and links to new windows make no window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_view_close(WebKitWebView*, gpointer window) {
  gtk_window_destroy(static_cast<ShellBackend::Window*>(window)->window);
}

}  // namespace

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

Result<WindowHandle> ShellBackend::build_window(WindowConfig config) {
  if (auto registered = register_label(config.label); !registered) return std::unexpected(registered.error());
  auto label = config.label;
  gtk::post_to_main([self = shared_from_this(), config = std::move(config)] {
    if (self->ending()) return;
    auto& window = self->create_window(config);
    self->attach_view(window);
    self->guard_and_load(window);
  });
  return WindowHandle(std::move(label), weak_from_this());
}

void ShellBackend::request_close(std::string label) {
  if (ending()) return;
  gtk::post_to_main([self = shared_from_this(), label = std::move(label)] {
    if (auto* window = self->find_window(label)) gtk_window_destroy(window->window);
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
  auto owned = std::make_unique<Window>(Window{.backend = this, .serial = next_serial_++, .config = std::move(config)});
  Window& window = *owned;
  const auto& options = window.config;

  window.window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window.window, options.title.c_str());
  gtk_window_set_default_size(window.window, options.width, options.height);
  // The smallest main window in which the page's cards and the detail's buttons all fit.
  if (options.label == context_.main_window.label) gtk_widget_set_size_request(GTK_WIDGET(window.window), 640, 480);
  gtk_window_set_resizable(window.window, options.resizable);
  gtk_window_set_decorated(window.window, options.decorations);
  g_signal_connect(window.window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Window*>(data);
                     self->backend->forget(self);
                   }),
                   &window);

  windows_.emplace(options.label, std::move(owned));
  return window;
}

void ShellBackend::attach_view(Window& window) {
  const auto& options = window.config;

  // Every window answers bridge calls, so that a page outside the application origin is refused
  // with a reason; only app windows get the page's half of the bridge.
  window.content.reset(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(window.content.get(), gtk::BRIDGE_HANDLER,
                                                                         nullptr);
  g_signal_connect(window.content.get(), "script-message-with-reply-received::vorlenix", G_CALLBACK(on_script_message),
                   &window);
  if (!options.external) {
    const std::string source(gtk::PAGE_BRIDGE_SCRIPT);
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
  window.view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "network-session", session, "user-content-manager",
      window.content.get(), "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr)));
  window.view_ref.reset(window.view);
  // The page is painted by the processor and only where it changed. With the graphics path, every
  // frame is a full composition, and without a graphics card (a virtual machine, a remote desktop)
  // that composition is done in software: the first frame with a new layer (an opening dialog)
  // came over a second late, and the moving stripes alone used most of a core.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(window.view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef VORLENIX_WEB_INSPECTOR
  // Demo builds: the inspector's console can call commands the front end has no control for.
  if (!options.external) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(window.view), TRUE);
#endif
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(window.view, "load-failed", G_CALLBACK(on_load_failed), &window);
  g_signal_connect(window.view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(window.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  GtkEventController* menu_keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(menu_keys, GTK_PHASE_CAPTURE);
  g_signal_connect(menu_keys, "key-pressed", G_CALLBACK(on_key_pressed), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(window.window), menu_keys);  // the window owns it
  g_signal_connect(window.view, "close", G_CALLBACK(on_view_close), &window);
  gtk_window_set_child(window.window, GTK_WIDGET(window.view));
  if (options.visible) {
    if (options.focus) {
      gtk_window_present(window.window);
    } else {
      gtk_widget_set_visible(GTK_WIDGET(window.window), TRUE);
    }
  }
}

void ShellBackend::load(Window& window) {
  const auto url = window.config.external ? window.config.url : gtk::app_url(window.config.url);
  webkit_web_view_load_uri(window.view, url.c_str());
}

void ShellBackend::forget(Window* window) {
  if (window->content) g_signal_handlers_disconnect_by_data(window->content.get(), window);
  if (window->view != nullptr) g_signal_handlers_disconnect_by_data(window->view, window);
  const auto label = window->config.label;
  windows_.erase(label);
  {
    std::lock_guard lock(mutex_);
    labels_.erase(label);
  }
  if (windows_.empty()) g_main_loop_quit(loop_.get());
}

}  // namespace vl::platform
