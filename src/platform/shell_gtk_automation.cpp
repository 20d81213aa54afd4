// WebKit's automation mode, through which WebKitWebDriver drives the launcher's own main window in
// the end-to-end tests. Compiled into test builds only; it is used only when the process was
// started with --automation (WebKitWebDriver starts it so).
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/shell_gtk.h"

namespace vl::platform::gtk {

namespace {

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer backend) {
  auto* self = static_cast<ShellBackend*>(backend);
  unsigned version[3] = {0, 0, 0};
  std::sscanf(self->context().version.c_str(), "%u.%u.%u", &version[0], &version[1], &version[2]);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->context().package_name.c_str());
  webkit_application_info_set_version(info, version[0], version[1], version[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver is handed the launcher's own main window rather than a new one.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     auto* shell = static_cast<ShellBackend*>(data);
                     auto* window = shell->find_window(shell->context().main_window.label);
                     if (window == nullptr || window->view == nullptr ||
                         !webkit_web_view_is_controlled_by_automation(window->view)) {
                       return nullptr;
                     }
                     return window->view;
                   }),
                   self);
}

}  // namespace

bool automation_requested() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  for (bool program = true; std::getline(in, argument, '\0'); program = false) {
    if (!program && argument == "--automation") return true;
  }
  return false;
}

void allow_automation(WebKitWebContext* context, ShellBackend& backend) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &backend);
}

}  // namespace vl::platform::gtk
