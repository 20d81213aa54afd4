#pragma once
// The window shell: native windows with a web view, the command bridge from page scripts,
// events to every app window and files served from memory under the application origin.
//
// A narrow, non-virtual API. Each backend (GTK/WebKitGTK for the launcher, a headless one for the
// command runner) defines ShellBackend and the members below in a file of its own; exactly one
// backend is linked into an executable. Every member may be called from any thread: the backend
// marshals the work onto its event-loop thread itself. AppHandle::emit and Reply stay safe to call
// after the event loop has ended: what they send then goes nowhere.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace vl::platform {

class ShellBackend;

// Told of a top-level navigation of an external window that the shell held back (see
// WindowConfig::intercept_prefix). Runs on the event-loop thread.
using NavigationHook = std::function<void(const std::string& url)>;

struct WindowConfig {
  std::string label;
  std::string title;
  // App windows: a path of the application origin ("index.html"). External windows: an absolute
  // URL loaded from the web; such windows get no command bridge.
  std::string url;
  bool external = false;
  int width = 800;   // inner size, logical pixels
  int height = 600;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  // External windows: a top-level navigation to a URL that begins with this prefix, whether its
  // first request or a redirect hop, is held back before any request for it is sent, and
  // on_navigation is told of it. A frame's navigation is never held back and never reaches the
  // hook; nor does any other URL. Empty: nothing is held back.
  std::string intercept_prefix{};
  NavigationHook on_navigation;  // may be empty
};

class WindowHandle {
 public:
  WindowHandle() = default;
  WindowHandle(std::string label, std::weak_ptr<ShellBackend> backend)
      : label_(std::move(label)), backend_(std::move(backend)) {}
  const std::string& label() const { return label_; }
  // Queues the destruction of the window (no close-requested event). Ignored once the event loop
  // is ending.
  void close() const;

 private:
  std::string label_;
  std::weak_ptr<ShellBackend> backend_;
};

// The application handle: cheap to copy, valid for the life of the process.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<ShellBackend> backend) : backend_(std::move(backend)) {}

  // Emits an event with a JSON payload (its text) to every app window.
  Result<void> emit(std::string_view event, std::string_view payload_json) const;
  // Registers the label at once and returns the handle; the window itself is created on the event
  // loop afterwards. Fails while a window holds the label.
  Result<WindowHandle> build_window(WindowConfig config) const;

 private:
  std::shared_ptr<ShellBackend> backend_;
};

// The one-shot answer channel of one call. The first answer wins; later ones are dropped.
class Reply {
 public:
  // ok=true: text is the result's JSON text; ok=false: text is the error value's JSON text.
  using Sender = std::function<void(bool ok, std::string text)>;
  explicit Reply(Sender sender) : sender_(std::move(sender)) {}
  void resolve(std::string result_json) { send(true, std::move(result_json)); }
  void reject(std::string error_json) { send(false, std::move(error_json)); }

 private:
  void send(bool ok, std::string text) {
    if (done_.test_and_set()) return;
    sender_(ok, std::move(text));
  }
  Sender sender_;
  std::atomic_flag done_;
};

using Bytes = std::vector<std::uint8_t>;
// What the page passed: a JSON value (as a rule an object) or raw bytes.
using CommandArgs = std::variant<nlohmann::json, Bytes>;

struct CommandCall {
  std::string name;
  CommandArgs args;
  AppHandle app;                 // of the calling window
  std::shared_ptr<Reply> reply;  // the shell keeps a share to reject declined calls
};

// Answers true when it took the call (and answers it, now or later); false declines it, and the
// shell then rejects it with "Command <name> not found".
using CommandHandler = std::function<bool(CommandCall call)>;
// Called once on the event-loop thread after the windows of the context exist and before any
// request of a web view is handled.
using SetupHook = std::function<Result<void>(const AppHandle&)>;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string bundle_identifier;
  std::string description;
  std::string package_name;
  WindowConfig main_window;
};

// Runs the event loop on the calling thread until the last window has closed. An error means the
// shell failed to start or to run.
Result<void> run_shell(const AppContext& context, SetupHook setup, CommandHandler handler);

// Text of the rejection a call from a page outside the application origin gets.
std::string no_access_scope_message(std::string_view window_label, std::string_view url);

}  // namespace vl::platform
