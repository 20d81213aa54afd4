// The texts that cross the command bridge: call messages and answers (the event scripts are
// shell_gtk_event_queue.cpp's). The page's half of the bridge is built from ui/bridge.
#include <glib.h>

#include <memory>

#include "platform/shell_gtk.h"
#include "utils/json_text.h"

namespace vl::platform::gtk {

namespace {

using nlohmann::json;

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return fail("invalid bridge message");
  }
  BridgeMessage call{.name = message["cmd"].get<std::string>(), .args = json::object()};
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_string()) return fail("invalid bridge message");
    gsize length = 0;
    const std::unique_ptr<guchar, GFree> decoded(g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length));
    call.args = Bytes(decoded.get(), decoded.get() + length);
  } else if (auto args = message.find("args"); args != message.end()) {
    call.args = std::move(*args);
  }
  return call;
}

std::string bridge_answer(bool ok, std::string_view json_text) {
  return std::string(ok ? "1" : "0") + std::string(json_text);
}

}  // namespace vl::platform::gtk
