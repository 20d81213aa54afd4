/*
 * Serves a one-bucket subset of S3 from an in-memory map through HttpServer. The server calls
 * answer for each request. answer consults the test's override first, then refuses methods other
 * than GET and other buckets, returns a stored object when the path holds a key, and otherwise
 * builds a ListObjectsV2 page in list. objects_ and override_ are shared between the test thread
 * and the server's worker threads, so every access to them holds mutex_. listings,
 * object_requests, key_of and query_param inspect the server's recorded requests afterwards.
 */
#include "support/fake_s3.h"

#include <algorithm>
#include <set>

#include "support/xml_text.h"
#include "utils/percent_encoding.h"

namespace vl::test {

namespace {

constexpr std::size_t PAGE = 1000;
// A continuation token names the last entry of its page after this mark.
constexpr std::string_view TOKEN_MARK = "fake-s3-after:";

}  // namespace

// With plus_is_space, a raw '+' becomes a blank before percent decoding, while '%2B' still decodes
// to '+'; object paths pass false.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string spaced(text);
  if (plus_is_space) std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return vl::percent_decode(spaced);
}

FakeS3::FakeS3(std::optional<TlsFiles> tls, std::string bucket)
    : bucket_(std::move(bucket)),
      https_(tls.has_value()),
      server_([this](const HttpRequest& request) { return answer(request); }, std::move(tls)) {}

std::string FakeS3::endpoint() const {
  return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_.port());
}

void FakeS3::put_object(const std::string& key, std::string body) {
  std::lock_guard lock(mutex_);
  objects_[key] = std::move(body);
}

void FakeS3::set_override(Override override) {
  std::lock_guard lock(mutex_);
  override_ = std::move(override);
}

// '/bucket/' alone counts as bucket-level, as does any path outside the bucket; for example
// '/bucket/a%20b' gives the key 'a b'.
std::optional<std::string> FakeS3::key_of(const HttpRequest& request) const {
  const std::string root = "/" + bucket_ + "/";
  if (!request.path.starts_with(root) || request.path.size() == root.size()) return std::nullopt;
  return percent_decode(std::string_view(request.path).substr(root.size()), false);
}

// Takes the first pair whose decoded name matches. A pair without '=' yields an empty value, and
// an absent name gives nullopt. Example: 'prefix=a%2Fb&prefix=c' with name 'prefix' returns 'a/b'.
std::optional<std::string> FakeS3::query_param(const HttpRequest& request, std::string_view name) {
  std::string_view query = request.query;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::vector<HttpRequest> FakeS3::listings() const {
  std::vector<HttpRequest> out;
  for (auto& request : requests())
    if (!key_of(request) && query_param(request, "list-type")) out.push_back(request);
  return out;
}

std::vector<HttpRequest> FakeS3::object_requests() const {
  std::vector<HttpRequest> out;
  for (auto& request : requests())
    if (key_of(request)) out.push_back(request);
  return out;
}

HttpResponse FakeS3::error_response(int status, std::string_view code) {
  return HttpResponse{.status = status,
                      .headers = {{"Content-Type", "application/xml"}},
                      .body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + std::string(code) +
                              "</Code><Message>" + std::string(code) + "</Message></Error>"};
}

HttpResponse FakeS3::answer(const HttpRequest& request) {
  // The override is copied under the lock and called outside it, so an override may itself call
  // put_object or set_override without deadlocking on the non-recursive mutex.
  Override override;
  {
    std::lock_guard lock(mutex_);
    override = override_;
  }
  if (override) {
    if (auto response = override(request)) return *response;
  }
  if (request.method != "GET") return error_response(405, "MethodNotAllowed");
  // Exactly '/bucket' or anything under '/bucket/' reaches the bucket; '/bucketx' does not.
  if (request.path != "/" + bucket_ && !request.path.starts_with("/" + bucket_ + "/")) {
    return error_response(404, "NoSuchBucket");
  }
  auto key = key_of(request);
  if (!key) return list(request);
  std::lock_guard lock(mutex_);
  auto found = objects_.find(*key);
  if (found == objects_.end()) return error_response(404, "NoSuchKey");
  return HttpResponse{.headers = {{"Content-Type", "application/octet-stream"}}, .body = found->second};
}

HttpResponse FakeS3::list(const HttpRequest& request) {
  // An absent list-type is an empty optional and compares unequal to "2", so a request without
  // list-type=2 is refused.
  if (query_param(request, "list-type") != "2") return error_response(400, "InvalidArgument");
  const std::string prefix = query_param(request, "prefix").value_or("");
  const auto delimiter = query_param(request, "delimiter");
  const auto token = query_param(request, "continuation-token");
  if (token && !token->starts_with(TOKEN_MARK)) return error_response(400, "InvalidArgument");
  // The page after a token starts past the entry it names, and past every key below it when that
  // entry was a common prefix.
  const std::string after = token ? token->substr(TOKEN_MARK.size()) : std::string();
  // Example: with delimiter '/', the token 'fake-s3-after:photos/' names a common prefix, so the
  // next page skips every key starting with 'photos/' instead of folding them into that prefix
  // again.
  const bool after_common_prefix = token && delimiter && !delimiter->empty() && after.ends_with(*delimiter);

  std::vector<std::string> keys;
  std::vector<std::size_t> sizes;
  std::vector<std::string> prefixes;
  bool truncated = false;
  {
    std::lock_guard lock(mutex_);
    std::set<std::string> seen_prefixes;
    // upper_bound starts strictly after the named entry. Without a token, lower_bound(prefix) is
    // the first key that can carry the prefix. The loop stops at the first key without it, because
    // keys sharing a prefix are contiguous in byte order.
    auto start = token ? objects_.upper_bound(after) : objects_.lower_bound(prefix);
    for (auto it = start; it != objects_.end() && it->first.starts_with(prefix); ++it) {
      const std::string& key = it->first;
      if (after_common_prefix && key.starts_with(after)) continue;
      if (delimiter && !delimiter->empty()) {
        // The delimiter is searched for only after the prefix, so a delimiter inside the prefix
        // does not fold keys; the common prefix includes the delimiter itself.
        auto at = key.find(*delimiter, prefix.size());
        if (at != std::string::npos) {
          std::string common = key.substr(0, at + delimiter->size());
          if (seen_prefixes.contains(common)) continue;
          // A page holds 1,000 entries, counting keys and distinct prefixes together. A repeat of
          // an already listed prefix costs nothing, so truncation is declared only when a new
          // entry would not fit.
          if (keys.size() + prefixes.size() == PAGE) {
            truncated = true;
            break;
          }
          seen_prefixes.insert(common);
          prefixes.push_back(std::move(common));
          continue;
        }
      }
      if (keys.size() + prefixes.size() == PAGE) {
        truncated = true;
        break;
      }
      keys.push_back(key);
      sizes.push_back(it->second.size());
    }
  }

  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                     xml_escape(bucket_) + "</Name><Prefix>" + xml_escape(prefix) + "</Prefix>";
  if (delimiter) body += "<Delimiter>" + xml_escape(*delimiter) + "</Delimiter>";
  body += "<KeyCount>" + std::to_string(keys.size() + prefixes.size()) + "</KeyCount><MaxKeys>1000</MaxKeys>";
  body += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  if (truncated) {
    // The page's last entry in S3's order: keys and common prefixes are both sorted, and merged.
    const std::string last = std::max(keys.empty() ? std::string() : keys.back(),
                                      prefixes.empty() ? std::string() : prefixes.back());
    body += "<NextContinuationToken>" + xml_escape(std::string(TOKEN_MARK) + last) + "</NextContinuationToken>";
  }
  if (token) body += "<ContinuationToken>" + xml_escape(*token) + "</ContinuationToken>";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    body += "<Contents><Key>" + xml_escape(keys[i]) + "</Key><Size>" + std::to_string(sizes[i]) +
            "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  for (const auto& common : prefixes) body += "<CommonPrefixes><Prefix>" + xml_escape(common) + "</Prefix></CommonPrefixes>";
  body += "</ListBucketResult>";
  return HttpResponse{.headers = {{"Content-Type", "application/xml"}}, .body = std::move(body)};
}

}  // namespace vl::test
