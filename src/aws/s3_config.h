#pragma once
// The object-store client's settings, loaded as the standard AWS configuration loader loads
// them: each from its environment variable, else from the selected profile of the shared files.
// Region and credentials are never read: the region is fixed and every request is anonymous.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace vl {

struct S3ClientConfig {
  std::string bucket;
  std::string region;
  // Where requests go: the bucket's virtual-hosted endpoint, or an override, which is then
  // addressed path-style (ENDPOINT/bucket/key). No final slash.
  std::string endpoint;
  bool path_style = false;
  int max_attempts = 3;
  std::string user_agent;
  std::optional<std::string> ca_file;  // a PEM bundle that replaces the system trust store
  std::chrono::milliseconds connect_timeout{10'000};
  // A request that receives nothing for this long has timed out.
  std::chrono::milliseconds stall_timeout{30'000};
};

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// The virtual-hosted endpoint of a bucket, in its FIPS and dual-stack forms.
std::string default_s3_endpoint(const std::string& bucket, const std::string& region, bool fips, bool dualstack);

// Fails on a retry setting that the loader refuses (max_attempts not a positive integer, an
// unknown retry_mode). Reads files only; makes no network request.
Result<S3ClientConfig> load_s3_config(const EnvLookup& env, const std::string& bucket, const std::string& region,
                                      const std::string& product_version);

}  // namespace vl
