#pragma once
// Locks on lock files, shared or exclusive, that threads of one process and separate processes
// respect alike. Each is the kernel's advisory lock (flock) on an open file: it goes with its
// holder, also when the holder crashes or is killed, and a wait for it blocks in the kernel,
// costing no CPU however many wait.
#include <stop_token>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/unique_fd.h"

namespace vl::platform {

enum class LockMode { shared, exclusive };

// The locks that guard one or more folders; let go when it goes.
class FolderLock {
 public:
  FolderLock() = default;  // holds nothing
  explicit FolderLock(UniqueFd file) { files_.push_back(std::move(file)); }

  bool held() const { return !files_.empty(); }
  // Holds `other`'s locks as well, until this goes.
  void add(FolderLock other) {
    for (auto& file : other.files_) files_.push_back(std::move(file));
  }
  // Lets go now instead of when the lock goes.
  void release() { files_.clear(); }

 private:
  std::vector<UniqueFd> files_;  // the open lock files; closing one lets go of its lock
};

// Waits until the lock file `name` in the open folder `folder` can be locked in `mode`. The file
// is made (empty, mode 0600) when missing and is never reached through a link; anything but a
// regular file at the name fails. Each call opens the file anew, so two holders in one process
// exclude each other as two processes do. The wait blocks the calling thread in the kernel; a
// stop request wakes it and ends it with an error. Other failures carry the system's text.
Result<FolderLock> lock_file_beneath(int folder, const std::string& name, LockMode mode, std::stop_token stop);

}  // namespace vl::platform
