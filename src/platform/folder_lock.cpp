#include "platform/folder_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

namespace vl::platform {

namespace {

using namespace std::chrono_literals;

constexpr const char* WAIT_STOPPED = "the launcher is ending";
constexpr mode_t LOCK_FILE_MODE = 0600;
// How often a stop request repeats its wake-up signal until the waiter has seen it: a signal that
// comes just before the waiter enters flock is not lost.
constexpr auto WAKE_REPEAT = 1ms;

// A real-time signal that the launcher uses for nothing else. Its handler does nothing; it is
// installed without SA_RESTART, so that a flock blocked in the thread it is sent to returns EINTR.
int wake_signal() { return SIGRTMIN + 4; }

void ignore_signal(int) {}

void install_wake_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(wake_signal(), &action, nullptr);
  });
}

int open_lock_file(int folder, const std::string& name) {
  return ::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  LOCK_FILE_MODE);
}

// Blocks in flock until the lock is had or a stop request comes. A stop request sends the wake
// signal to this thread, again and again until the wait has ended.
Result<void> wait_for_lock(int fd, int operation, const std::stop_token& stop) {
  install_wake_handler();
  const pthread_t waiter = ::pthread_self();
  const auto waiter_id = std::this_thread::get_id();
  std::atomic<bool> waiting{true};
  const std::stop_callback wake(stop, [&] {
    if (std::this_thread::get_id() == waiter_id) return;  // stopped before the wait began
    while (waiting.load()) {
      ::pthread_kill(waiter, wake_signal());
      std::this_thread::sleep_for(WAKE_REPEAT);
    }
  });
  Result<void> outcome;
  for (;;) {
    if (stop.stop_requested()) {
      outcome = fail(WAIT_STOPPED);
      break;
    }
    if (::flock(fd, operation) == 0) break;
    if (errno != EINTR) {
      outcome = fail(system_error_text(errno));
      break;
    }
  }
  waiting = false;
  return outcome;
}

}  // namespace

Result<FolderLock> lock_file_beneath(int folder, const std::string& name, LockMode mode, std::stop_token stop) {
  UniqueFd fd(open_lock_file(folder, name));
  if (!fd) return fail(system_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(system_error_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(system_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("Not a regular file");
  const int operation = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  // Most locks are free: no wait to set up.
  if (::flock(fd.get(), operation | LOCK_NB) == 0) return FolderLock(std::move(fd));
  if (errno != EWOULDBLOCK && errno != EINTR) return fail(system_error_text(errno));
  if (auto waited = wait_for_lock(fd.get(), operation, stop); !waited) return std::unexpected(waited.error());
  return FolderLock(std::move(fd));
}

}  // namespace vl::platform
