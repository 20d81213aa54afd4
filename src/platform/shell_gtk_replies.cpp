// Calls from pages and the replies that answer them. A call arrives on the event-loop thread as
// one bridge message; its Reply may be answered from any thread, now or later, even after the
// event loop has ended (the answer then goes nowhere).
#include "platform/shell_gtk.h"
#include "utils/json_text.h"

namespace vl::platform {

using gtk::GCharPtr;
using gtk::GObjectPtr;
using nlohmann::json;

namespace {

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

void ShellBackend::handle_call(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto answer = make_reply(message, reply);
  const char* uri = webkit_web_view_get_uri(window.view);
  const std::string url = uri != nullptr ? uri : "";
  // Only pages of the application origin reach the dispatcher.
  if (window.config.external || !gtk::is_app_origin(url)) {
    answer->reject(json_text(json(no_access_scope_message(window.config.label, url))));
    return;
  }
  GCharPtr text(jsc_value_to_string(message));
  auto parsed = gtk::parse_bridge_message(text ? text.get() : "");
  if (!parsed) {
    answer->reject(json_text(json(parsed.error().message)));
    return;
  }
  const auto name = parsed->name;
  CommandCall call{.name = name, .args = std::move(parsed->args), .app = AppHandle(shared_from_this()), .reply = answer};
  bool taken = false;
  try {
    taken = handler_(std::move(call));
  } catch (const std::exception& e) {
    answer->reject(json_text(json(e.what())));
    return;
  }
  if (!taken) answer->reject(json_text(json("Command " + name + " not found")));
}

}  // namespace vl::platform
