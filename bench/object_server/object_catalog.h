#pragma once
// The objects the bench server serves: every regular file below ROOT/BUCKET/ is the object whose
// key is its path below the bucket folder. Loaded once at start; small bodies are held in memory,
// large ones stay open for sendfile (their pages are read once, so they sit in the page cache).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/unique_fd.h"

namespace bench {

// Bodies up to this size are answered with one writev from memory.
inline constexpr std::uint64_t IN_MEMORY_BODY_BYTES = 256 * 1024;

struct StoredObject {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;           // lower-case hex MD5 of the body, as a single-part upload has it
  std::string last_modified;  // ISO 8601, for listings
  std::string http_date;      // RFC 7231, for the Last-Modified header
  std::string bytes;          // the body, when size <= IN_MEMORY_BODY_BYTES
  vl::UniqueFd file;          // the open file, otherwise
};

// Sorted by key in byte order, as listings return them.
using Bucket = std::vector<StoredObject>;
using Buckets = std::map<std::string, Bucket, std::less<>>;

// Every folder of `root` is a bucket. Digests are computed on `threads` threads.
vl::Result<Buckets> load_buckets(const std::filesystem::path& root, unsigned threads);

const StoredObject* find_object(const Bucket& bucket, std::string_view key);

}  // namespace bench
