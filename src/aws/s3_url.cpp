#include "aws/s3_url.h"

namespace vl {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string bucket_root(const S3ClientConfig& config) {
  return config.path_style ? config.endpoint + "/" + uri_encode(config.bucket, false) : config.endpoint;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string object_url(const S3ClientConfig& config, std::string_view key) {
  return bucket_root(config) + "/" + uri_encode(key, true);
}

std::string list_objects_url(const S3ClientConfig& config, std::string_view prefix,
                             const std::optional<std::string>& delimiter) {
  std::string url = bucket_root(config) + "/?list-type=2&prefix=" + uri_encode(prefix, false);
  if (delimiter) url += "&delimiter=" + uri_encode(*delimiter, false);
  return url;
}

}  // namespace vl
