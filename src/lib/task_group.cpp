#include "lib/task_group.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace vl {

// Shared by the group and every thread it started: a thread that outlives the group (let go at
// the deadline) still finds the bookkeeping it reports its end to.
struct TaskGroup::State {
  struct Entry {
    std::thread thread;
    bool ended = false;  // the task has returned and everything it captured is gone
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::stop_source stop;
  bool stopping = false;
  std::list<Entry> entries;  // a list: each thread keeps a pointer to its own entry

  // With the lock held. An ended thread has nothing left to do but return, so these joins are
  // immediate.
  void join_ended() {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->ended && it->thread.joinable()) {
        it->thread.join();
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool all_owned_ended() const {
    return std::all_of(entries.begin(), entries.end(),
                       [](const Entry& entry) { return entry.ended || !entry.thread.joinable(); });
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  lock.unlock();
  state_->stop.request_stop();
  lock.lock();
  state_->changed.wait(lock, [this] { return state_->all_owned_ended(); });
  state_->join_ended();
}

Result<void> TaskGroup::start(Task task) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return fail("the launcher is ending");
  state_->join_ended();

  auto& entry = state_->entries.emplace_back();
  try {
    entry.thread = std::thread(
        [state = state_, entry = &entry, token = state_->stop.get_token(), task = std::move(task)]() mutable {
          {
            Task body = std::move(task);
            body(token);
          }  // the task's captures (a call, its answer channel, shell handles) go before the end is told
          std::lock_guard done(state->mutex);
          entry->ended = true;
          state->changed.notify_all();
        });
  } catch (const std::system_error& e) {
    state_->entries.pop_back();
    return fail(e.what());
  }
  return {};
}

bool TaskGroup::stop_and_join(std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  lock.unlock();
  // Outside the lock: stop callbacks run here, and tasks may take the lock to report their end.
  state_->stop.request_stop();
  lock.lock();

  const bool all_ended = state_->changed.wait_for(lock, deadline, [this] { return state_->all_owned_ended(); });
  state_->join_ended();
  for (auto& entry : state_->entries) {
    if (entry.thread.joinable()) entry.thread.detach();
  }
  return all_ended;
}

}  // namespace vl
