#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "utils/stoppable_wait.h"

namespace vl::platform {

namespace {

using namespace std::chrono_literals;

// The kernel cannot wake a blocked flock on a stop request, so a busy lock is tried again after
// a pause that grows from a millisecond to a twentieth of a second: quick hand-overs stay quick,
// long holds cost a few tries a second.
constexpr std::chrono::milliseconds FIRST_PAUSE{1};
constexpr std::chrono::milliseconds LONGEST_PAUSE{50};

constexpr const char* WAIT_STOPPED = "the launcher is ending";

}  // namespace

Result<FolderLock> lock_folder(const std::filesystem::path& folder, LockMode mode, std::stop_token stop) {
  // Opened for reading only: nothing is ever written through this descriptor.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(system_error_text(errno));
  const int operation = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (auto pause = FIRST_PAUSE;;) {
    if (::flock(fd.get(), operation) == 0) return FolderLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(system_error_text(errno));
    if (!wait_unless_stopped(pause, stop)) return fail(WAIT_STOPPED);
    pause = std::min(pause * 2, LONGEST_PAUSE);
  }
}

}  // namespace vl::platform
