// The page's half of the command bridge and the texts that cross it.
#include <glib.h>

#include "platform/shell_gtk.h"

namespace vl::platform::gtk {

namespace {

using nlohmann::json;

// Injected at document start into the top frame of app windows. Calls travel as JSON texts
// through the reply-capable message handler; the answer is "1" + result JSON or "0" + error JSON,
// and a rejection hands the page the error's JSON text.
constexpr std::string_view BRIDGE_SCRIPT = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VORLENIX_BRIDGE__')) return;
  const listeners = new Map();

  const toBase64 = (bytes) => {
    let binary = '';
    for (let at = 0; at < bytes.length; at += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    }
    return btoa(binary);
  };

  const encode = (cmd, args) => {
    const name = String(cmd);
    if (args instanceof ArrayBuffer) return JSON.stringify({ cmd: name, bytes: toBase64(new Uint8Array(args)) });
    if (args instanceof Uint8Array) return JSON.stringify({ cmd: name, bytes: toBase64(args) });
    return JSON.stringify({ cmd: name, args: args === undefined ? {} : args });
  };

  const invoke = (cmd, args) => {
    let message;
    try {
      message = encode(cmd, args);
    } catch (error) {
      return Promise.reject(JSON.stringify(String(error)));
    }
    let sent;
    try {
      sent = window.webkit.messageHandlers.vorlenix.postMessage(message);
    } catch (error) {
      return Promise.reject(JSON.stringify(String(error)));
    }
    return Promise.resolve(sent).then(
      (answer) => {
        if (typeof answer !== 'string' || answer.length === 0) throw JSON.stringify('invalid answer');
        if (answer[0] === '1') return JSON.parse(answer.slice(1));
        throw answer.slice(1);
      },
      (error) => {
        throw JSON.stringify(String(error));
      });
  };

  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== 'function') return Promise.reject(JSON.stringify('handler is not a function'));
    const entry = (payload) => handler(payload);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    const release = () => {
      const set = listeners.get(name);
      if (!set) return;
      set.delete(entry);
      if (set.size === 0) listeners.delete(name);
    };
    return Promise.resolve(release);
  };

  const emit = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (error) {
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__VORLENIX_BRIDGE__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__VORLENIX_EMIT__', { value: emit });
})();
)JS";

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string_view bridge_script() { return BRIDGE_SCRIPT; }

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return fail("invalid bridge message");
  }
  BridgeMessage call{.name = message["cmd"].get<std::string>(), .args = json::object()};
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_string()) return fail("invalid bridge message");
    gsize length = 0;
    guchar* decoded = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length);
    call.args = Bytes(decoded, decoded + length);
    g_free(decoded);
  } else if (auto args = message.find("args"); args != message.end()) {
    call.args = std::move(*args);
  }
  return call;
}

std::string bridge_answer(bool ok, std::string_view json_text) {
  return std::string(ok ? "1" : "0") + std::string(json_text);
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__VORLENIX_EMIT__ && window.__VORLENIX_EMIT__(" + json_text(json(std::string(event))) + ", " +
         json_text(json(std::string(payload_json))) + ");";
}

}  // namespace vl::platform::gtk
