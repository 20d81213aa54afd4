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
  // The value is never freed: detached tasks may still read it while the process exits.
  ~WriteOnce() = default;

  // False when the cell already holds a value; the new value is then dropped.
  bool set(T value) {
    auto* fresh = new T(std::move(value));
    T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
  }

  // Null while the cell is empty. The value lives until the process ends.
  const T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
};

}  // namespace vl
