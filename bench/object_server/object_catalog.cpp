#include "object_catalog.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

namespace bench {

namespace fs = std::filesystem;

namespace {

std::string format_time(std::time_t when, const char* format) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

// Reads the whole file once: the digest, and the body itself when it is small.
vl::Result<void> digest_and_load(const fs::path& path, StoredObject& object) {
  vl::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return vl::fail(path.string() + ": " + vl::system_error_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
  std::vector<char> block(1 << 20);
  std::uint64_t seen = 0;
  for (;;) {
    const auto got = ::read(fd.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return vl::fail(path.string() + ": " + vl::system_error_text(errno));
    if (got == 0) break;
    EVP_DigestUpdate(md5.get(), block.data(), static_cast<std::size_t>(got));
    if (object.size <= IN_MEMORY_BODY_BYTES) object.bytes.append(block.data(), static_cast<std::size_t>(got));
    seen += static_cast<std::uint64_t>(got);
  }
  if (seen != object.size) return vl::fail(path.string() + ": changed while being read");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md5.get(), digest, &length);
  static constexpr char HEX[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    object.etag += HEX[digest[i] >> 4];
    object.etag += HEX[digest[i] & 0x0F];
  }
  if (object.size > IN_MEMORY_BODY_BYTES) object.file = std::move(fd);
  return {};
}

vl::Result<Bucket> load_bucket(const fs::path& folder, unsigned threads) {
  Bucket bucket;
  std::vector<fs::path> paths;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0) return vl::fail(it->path().string() + ": " + vl::system_error_text(errno));
    StoredObject object;
    object.key = it->path().lexically_relative(folder).generic_string();
    object.size = static_cast<std::uint64_t>(info.st_size);
    object.last_modified = format_time(info.st_mtime, "%Y-%m-%dT%H:%M:%S.000Z");
    object.http_date = format_time(info.st_mtime, "%a, %d %b %Y %H:%M:%S GMT");
    bucket.push_back(std::move(object));
    paths.push_back(it->path());
  }
  if (ec) return vl::fail(folder.string() + ": " + ec.message());

  std::atomic<std::size_t> next{0};
  std::vector<std::string> failures(threads);
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (std::size_t i; (i = next++) < bucket.size();) {
          if (auto loaded = digest_and_load(paths[i], bucket[i]); !loaded) failures[t] = loaded.error().message;
        }
      });
    }
  }
  for (const auto& failure : failures)
    if (!failure.empty()) return vl::fail(failure);

  std::sort(bucket.begin(), bucket.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return bucket;
}

}  // namespace

vl::Result<Buckets> load_buckets(const fs::path& root, unsigned threads) {
  Buckets buckets;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) continue;
    auto bucket = load_bucket(it->path(), std::max(1u, threads));
    if (!bucket) return std::unexpected(bucket.error());
    buckets.emplace(it->path().filename().string(), std::move(*bucket));
  }
  if (ec) return vl::fail(root.string() + ": " + ec.message());
  return buckets;
}

const StoredObject* find_object(const Bucket& bucket, std::string_view key) {
  auto it = std::lower_bound(bucket.begin(), bucket.end(), key,
                             [](const StoredObject& object, std::string_view k) { return object.key < k; });
  return it != bucket.end() && it->key == key ? &*it : nullptr;
}

}  // namespace bench
