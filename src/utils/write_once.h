#pragma once
// A process-wide cell that is written at most once and then only read, from any thread, without
// a lock: the write publishes the value with release order, every read acquires it.
#include <atomic>
#include <memory>

namespace vl {

template <class T>
class WriteOnce {
 public:
  WriteOnce() = default;
  WriteOnce(const WriteOnce&) = delete;
  WriteOnce& operator=(const WriteOnce&) = delete;
  // The value goes with the cell: the process's cells go at exit, after every task that read them
  // has been joined (a process that cannot join a task ends without exit handlers).
  ~WriteOnce() { delete value_.exchange(nullptr, std::memory_order_acq_rel); }

  // False when the cell already holds a value; the new value is then dropped.
  bool set(T value) {
    auto fresh = std::make_unique<T>(std::move(value));
    T* expected = nullptr;
    if (!value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return false;
    fresh.release();
    return true;
  }

  // Null while the cell is empty. The value lives as long as the cell.
  const T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
};

}  // namespace vl
