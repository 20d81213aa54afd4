// Events on their way to the pages, and the one script that carries a batch of them.
#include "platform/shell_gtk_event_queue.h"

#include <nlohmann/json.hpp>

#include "utils/json_text.h"

namespace vl::platform::gtk {

bool EventQueue::push(PendingEvent event) {
  std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(event));
  return waiting_.size() == 1;
}

std::vector<PendingEvent> EventQueue::take() {
  std::vector<PendingEvent> taken;
  std::lock_guard lock(mutex_);
  taken.swap(waiting_);
  return taken;
}

std::string emit_batch_script(const std::vector<PendingEvent>& events) {
  if (events.empty()) return {};
  // Each entry is [name, payload text]: the page parses each payload on its own, as it would an
  // event sent alone, so one bad payload costs only its own event.
  std::string list = "[";
  for (const auto& event : events) {
    if (list.size() > 1) list += ',';
    list += '[';
    list += json_text(nlohmann::json(event.name));
    list += ',';
    list += json_text(nlohmann::json(event.payload_json));
    list += ']';
  }
  list += ']';
  return "window.__VORLENIX_EMIT_BATCH__ && window.__VORLENIX_EMIT_BATCH__(" + list + ");";
}

}  // namespace vl::platform::gtk
