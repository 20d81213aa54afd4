#include "core/task_group.h"

#include <algorithm>
#include <system_error>

namespace vl {

TaskGroup::~TaskGroup() {
  request_stop();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return all_ended(); });
  join_ended();
}

Result<void> TaskGroup::start(Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return fail("the launcher is ending");
  join_ended();

  auto& entry = entries_.emplace_back();
  try {
    // The group outlives the thread: it is joined before the group goes.
    entry.thread = std::thread([this, entry = &entry, token = stop_.get_token(), task = std::move(task)]() mutable {
      {
        Task body = std::move(task);
        body(token);
      }  // the task's captures (a call, its answer channel, shell handles) go before the end is told
      std::lock_guard done(mutex_);
      entry->ended = true;
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    entries_.pop_back();
    return fail(e.what());
  }
  return {};
}

bool TaskGroup::stop_and_join(std::chrono::milliseconds deadline) {
  request_stop();
  std::unique_lock lock(mutex_);
  const bool ended = changed_.wait_for(lock, deadline, [this] { return all_ended(); });
  join_ended();
  return ended;
}

bool TaskGroup::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return all_ended(); });
}

void TaskGroup::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Outside the lock: stop callbacks run here, and tasks may take the lock to report their end.
  stop_.request_stop();
}

// An ended thread has nothing left to do but return, so these joins are immediate.
void TaskGroup::join_ended() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->ended) {
      it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::all_ended() const {
  return std::ranges::all_of(entries_, [](const Entry& entry) { return entry.ended; });
}

}  // namespace vl
