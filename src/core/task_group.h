#pragma once
// The owner of the launcher's tasks: the object-store set-up, every command call and every
// sign-in completion runs on a thread of its own, started by the group with the group's stop
// token. When the launcher ends, the group requests stop (every wait of a task ends on it) and
// joins them; no thread is ever let go. Finished tasks are joined as new ones start, so a long
// session keeps no dead threads.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "utils/error.h"

namespace vl {

class TaskGroup {
 public:
  using Task = std::move_only_function<void(std::stop_token)>;

  TaskGroup() = default;
  // Requests stop and joins every task still owned, however long that takes.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs the task on a new thread of its own. Fails, and drops the task unrun, once stop has been
  // requested or when no thread can be started (with the system's text).
  Result<void> start(Task task);

  // Requests stop on every task and waits until all have ended, at most for `deadline`. True when
  // every task has ended and been joined. False when some are still running (held up in the
  // kernel, where no stop reaches): they stay owned, and the destructor still joins them, so a
  // caller that cannot wait longer ends the process instead (see run.cpp).
  bool stop_and_join(std::chrono::milliseconds deadline);

  // Waits until no task runs, at most for `limit`, without stopping any; true when none does. For
  // a test harness that checks that something did not happen once all work has ended.
  bool wait_until_idle(std::chrono::milliseconds limit);

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;  // the task has returned and everything it captured is gone
  };

  void request_stop();
  void join_ended();  // with the lock held
  bool all_ended() const;  // with the lock held

  std::mutex mutex_;
  std::condition_variable changed_;
  std::stop_source stop_;
  bool stopping_ = false;
  std::list<Entry> entries_;  // a list: each thread keeps a pointer to its own entry
};

}  // namespace vl
