#pragma once
// The application records and their JSON forms: text form (written), value tree (command
// answers) and strict readers.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace vl {

struct ApplicationFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ApplicationFile&) const = default;
};

struct ApplicationVersion {
  std::string version;
  std::vector<ApplicationFile> files;
  std::vector<ApplicationFile> assets;
  bool operator==(const ApplicationVersion&) const = default;
};

struct ApplicationMeta {
  std::string id;
  std::string display_name;
  std::string latest_version;
  std::vector<ApplicationVersion> versions;
  bool operator==(const ApplicationMeta&) const = default;
};

struct ApplicationLocalMeta {
  std::string id;
  std::string display_name;
  std::string version;
  std::vector<ApplicationFile> files;
  std::vector<ApplicationFile> assets;
  bool operator==(const ApplicationLocalMeta&) const = default;
};

struct DownloadProgress {
  std::string file;
  std::int64_t current = 0;
  std::int64_t total = 0;
  bool operator==(const DownloadProgress&) const = default;
};

// Text form. "meta.json" goes to the file piece by piece as it is produced; the caller has
// created or truncated the file and closes it afterwards. Stops at the first failed write.
Result<void> application_local_meta_to_json(const ApplicationLocalMeta& meta, std::FILE* out);
std::string download_progress_to_json(const DownloadProgress& progress);

// Value trees for command answers (objects list their members in byte order of the keys).
nlohmann::json application_file_to_value(const ApplicationFile& file);
nlohmann::json application_version_to_value(const ApplicationVersion& version);
nlohmann::json application_meta_to_value(const ApplicationMeta& meta);
nlohmann::json application_local_meta_to_value(const ApplicationLocalMeta& meta);

// Strict readers; errors end in " at line L column C".
Result<ApplicationMeta> parse_application_meta(std::string_view bytes);
// Reads the open file incrementally to its end and closes it, in success and in failure.
Result<ApplicationLocalMeta> parse_application_local_meta_stream(std::FILE* file);

}  // namespace vl
