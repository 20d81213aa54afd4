#pragma once
// Opening below a folder without ever passing through a link: each component of the relative
// path is opened on its own, below the descriptor of the one before it and with O_NOFOLLOW, so a
// symbolic link planted anywhere below the folder fails the open ("Too many levels of symbolic
// links") instead of leading somewhere else. For every writer under the data folder.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "utils/error.h"
#include "utils/unique_fd.h"

namespace vl {

// The folder `relative` below the open folder `base` ("" is `base` itself), each missing folder
// on the way made (mode 0755) when `create_missing` is set. A component that is not a folder
// fails with the system's text. A `relative` that stays_inside_folder refuses (a root, a drive,
// a ".." component, a NUL) fails before anything is opened.
Result<UniqueFd> open_folder_beneath(int base, const std::filesystem::path& relative, bool create_missing);

// The regular file `relative` below `base`, open for writing and empty: created (with `mode`)
// when absent, truncated when present; the folders on the way are made when missing. Anything
// but a regular file at the end fails at once, without waiting on it: a folder ("Is a
// directory"), a pipe without a reader ("No such device or address"), any other kind ("Not a
// regular file"). A file that has other names as well (a hard link) is not written through: its
// name gets a new file of its own, and the other names keep their content.
Result<UniqueFd> create_file_beneath(int base, const std::filesystem::path& relative, mode_t mode);

// Removes the entry `name` of the open folder `folder`: a folder with everything in it, anything
// else itself. A link is removed, never followed, also where one stands inside; entries are
// reached one at a time from `folder`'s descriptor, so a folder that a link replaces meanwhile
// is never descended into. An absent entry is no failure; other failures carry the system's text
// (a folder that was written to meanwhile: "Directory not empty").
Result<void> remove_beneath(int folder, const std::string& name);

// Syncs the open folder: the names that were made, renamed or removed in it are durable.
Result<void> sync_folder(int folder);

}  // namespace vl
