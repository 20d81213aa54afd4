#pragma once
// Request URLs of the two operations. Keys and prefixes are sent exactly as given: every byte
// but the unreserved ones is percent-encoded ("/" stays as it is in a path).
#include <optional>
#include <string>
#include <string_view>

#include "aws/s3_config.h"

namespace vl {

// GetObject: ENDPOINT/KEY virtual-hosted, ENDPOINT/BUCKET/KEY path-style.
std::string object_url(const S3ClientConfig& config, std::string_view key);

// ListObjectsV2 with list-type=2, the prefix, the optional delimiter and, for a page after the
// first, the continuation token, and nothing else.
std::string list_objects_url(const S3ClientConfig& config, std::string_view prefix,
                             const std::optional<std::string>& delimiter,
                             const std::optional<std::string>& continuation_token = std::nullopt);

}  // namespace vl
