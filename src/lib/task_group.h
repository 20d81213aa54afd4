#pragma once
// The owner of the launcher's tasks: the object-store set-up, every command call and every
// sign-in completion runs on a thread of its own, started by the group with the group's stop
// token. When the launcher ends, the group requests stop (the tasks' network waits end on it) and
// joins them. Finished tasks are joined as new ones start, so a long session keeps no dead threads.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "utils/error.h"

namespace vl {

class TaskGroup {
 public:
  using Task = std::move_only_function<void(std::stop_token)>;

  TaskGroup();
  // Requests stop and joins every task still owned, however long that takes.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs the task on a new thread of its own. Fails, and drops the task unrun, once stop has been
  // requested or when no thread can be started (with the system's text).
  Result<void> start(Task task);

  // Requests stop on every task and waits until all have ended, at most for `deadline`. True when
  // every task has ended and been joined. False when some are still running: those are let go
  // (detached) so that the process can still end; they keep the group's bookkeeping alive
  // themselves, and whatever else they use is theirs to keep (shares of the settings, the shell
  // and the object-store client).
  bool stop_and_join(std::chrono::milliseconds deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vl
