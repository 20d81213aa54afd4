#pragma once
// A lock on a folder, shared or exclusive, that threads of one process and separate processes
// respect alike. It is the kernel's advisory lock on the open folder (flock): it needs no lock
// file, and it goes with its holder, also when the holder crashes or is killed.
#include <filesystem>
#include <stop_token>

#include "utils/error.h"
#include "utils/unique_fd.h"

namespace vl::platform {

enum class LockMode { shared, exclusive };

class FolderLock {
 public:
  FolderLock() = default;  // holds nothing
  explicit FolderLock(UniqueFd folder) : folder_(std::move(folder)) {}

  bool held() const { return static_cast<bool>(folder_); }
  // Lets go now instead of when the lock goes.
  void release() { folder_.reset(); }

 private:
  UniqueFd folder_;  // the open folder the lock is held on; closing it lets go
};

// Waits until the folder's lock can be had in `mode`. Each call opens the folder anew, so two
// holders in one process exclude each other as two processes do. A stop request ends the wait
// with an error; other failures carry the system's text.
Result<FolderLock> lock_folder(const std::filesystem::path& folder, LockMode mode, std::stop_token stop);

}  // namespace vl::platform
