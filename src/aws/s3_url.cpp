#include "aws/s3_url.h"

#include "utils/percent_encoding.h"

namespace vl {

namespace {

std::string bucket_root(const S3ClientConfig& config) {
  return config.path_style ? config.endpoint + "/" + percent_encode(config.bucket) : config.endpoint;
}

}  // namespace

std::string object_url(const S3ClientConfig& config, std::string_view key) {
  return bucket_root(config) + "/" + percent_encode_path(key);
}

std::string list_objects_url(const S3ClientConfig& config, std::string_view prefix,
                             const std::optional<std::string>& delimiter,
                             const std::optional<std::string>& continuation_token) {
  std::string url = bucket_root(config) + "/?list-type=2&prefix=" + percent_encode(prefix);
  if (delimiter) url += "&delimiter=" + percent_encode(*delimiter);
  if (continuation_token) url += "&continuation-token=" + percent_encode(*continuation_token);
  return url;
}

}  // namespace vl
