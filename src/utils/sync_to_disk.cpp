#include "utils/sync_to_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "utils/run_on_threads.h"
#include "utils/unique_fd.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

// Syncs one file or folder; nullopt when done or when there is nothing of ours there.
std::optional<int> sync_one(const fs::path& path) {
  // Read-only is enough for fsync; O_NONBLOCK keeps a planted pipe from holding the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    return errno;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return std::nullopt;
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return errno;
  }
  return std::nullopt;
}

// Every path of the list synced on up to `threads` threads; the first failure's error number.
std::optional<int> sync_all(const std::vector<fs::path>& paths, std::size_t threads) {
  std::mutex failure_mutex;
  std::optional<int> failure;
  run_on_threads(paths.size(), threads, [&](std::size_t taken) {
    if (auto failed = sync_one(paths[taken])) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = failed;
    }
  });
  return failure;
}

}  // namespace

void start_writeback(int fd, std::int64_t offset, std::int64_t length) {
  [[maybe_unused]] const int ignored =
      ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<void> sync_files_and_folders(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                                    std::size_t threads) {
  if (auto failed = sync_all(files, threads)) return fail(system_error_text(*failed));
  if (auto failed = sync_all(folders, threads)) return fail(system_error_text(*failed));
  return {};
}

Result<void> sync_file_system_of(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(system_error_text(errno));
  if (::syncfs(fd.get()) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace vl
