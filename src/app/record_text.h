#pragma once
// The text form of the records: compact JSON with the keys in declaration order, the shortest
// string escapes, no whitespace and no final line feed (json_text of an ordered value tree).
#include <cstdio>
#include <string>

#include "app/records.h"
#include "utils/error.h"

namespace vl {

// "meta.json" written to the file whole; the caller has created or truncated the file and closes
// it afterwards. The error is the system's text of the failed write.
Result<void> application_local_meta_to_json(const ApplicationLocalMeta& meta, std::FILE* out);
// The payload of the install-progress event.
std::string download_progress_to_json(const DownloadProgress& progress);

}  // namespace vl
