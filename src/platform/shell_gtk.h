#pragma once
// Pieces of the GTK 4 + WebKitGTK 6.0 shell backend shared between its files. Not part of the
// shell interface: only shell_gtk*.cpp include this.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <glib-object.h>

#include "platform/shell.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vl::platform::gtk {

// Owners of GLib allocations.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// Runs work on the event-loop thread, after what is already queued there, from any thread.
void post_to_main(std::function<void()> work);

// The application origin: the custom scheme that serves the embedded front end.
inline constexpr const char* APP_SCHEME = "app";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";
bool is_app_origin(std::string_view uri);
// The address an app window opens for a path of the origin; "index.html" opens the root.
std::string app_url(std::string_view path);
// Answers one request of the app scheme from the embedded table.
void serve_app_request(WebKitURISchemeRequest* request);

// Command bridge. The page's half is a user script; each call arrives as one message text.
inline constexpr const char* BRIDGE_HANDLER = "vorlenix";
std::string_view bridge_script();

struct BridgeMessage {
  std::string name;
  CommandArgs args;
};
Result<BridgeMessage> parse_bridge_message(std::string_view text);
// What the page's pending promise receives: a one-character verdict and the JSON text.
std::string bridge_answer(bool ok, std::string_view json_text);
// Script that hands an event to the page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace vl::platform::gtk
