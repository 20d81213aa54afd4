#pragma once
// Making written files durable before a state file vouches for them: the page cache holds what a
// write returned from, and a power cut loses it unless it was synced.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "utils/error.h"

namespace vl {

// Starts the disk writing a range of an open file, without waiting for it: a later sync then finds
// little left, because the disk wrote while the rest came. Only a hint; the sync reports failures.
void start_writeback(int fd, std::int64_t offset, std::int64_t length);

// Syncs each named file's data and then each named folder (their entries: the names of new
// files), on up to `threads` threads at once, so that the disk sees many requests together
// instead of one after another. A name that is absent, a link or not a regular file or folder
// has nothing of ours to sync and is passed over; a failed sync fails with the system's text,
// after the others have ended.
Result<void> sync_files_and_folders(const std::vector<std::filesystem::path>& files,
                                    const std::vector<std::filesystem::path>& folders, std::size_t threads);

// Syncs everything written to the file system that holds `path`, whoever wrote it: one call
// however many files, but it also waits for the writes of every other program on that disk.
Result<void> sync_file_system_of(const std::filesystem::path& path);

}  // namespace vl
