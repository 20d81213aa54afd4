#pragma once
// Events on their way to the pages. Downloads emit thousands of events a second from several
// threads; running one script in the web view for each would cost the page more than the events
// themselves. So emitting only queues the event, and the event loop hands the pages whatever
// waits, at most once a frame, as one script that calls the page's handlers once per event and in
// the order emitted. Kept free of GTK so that it can be tested on its own.
#include <mutex>
#include <string>
#include <vector>

namespace vl::platform::gtk {

struct PendingEvent {
  std::string name;
  std::string payload_json;
};

// Any thread may push; the event-loop thread takes.
class EventQueue {
 public:
  // True when the queue was empty before: the caller then arranges the next delivery, so that
  // one is arranged for every run of events without one per event.
  bool push(PendingEvent event);
  // Everything that waits, oldest first; the queue is empty afterwards.
  std::vector<PendingEvent> take();

 private:
  std::mutex mutex_;
  std::vector<PendingEvent> waiting_;
};

// Script that hands the events to the page's listeners in order; the page's half of the bridge
// treats each entry as one event of its own. Empty when there is nothing to hand over.
std::string emit_batch_script(const std::vector<PendingEvent>& events);

}  // namespace vl::platform::gtk
