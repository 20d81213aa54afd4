#pragma once
// The application records. Their JSON forms live beside them: the text form in record_text.h,
// the value trees of command answers in record_values.h, the strict readers in record_reader.h.
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace vl
