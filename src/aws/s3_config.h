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
  // The time bounds of a request. A connection is made within connect_timeout (ten seconds: a
  // live endpoint answers a connect in well under one). The rate floor holds for every request: a
  // transfer slower than min_transfer_rate bytes a second for stall_timeout has timed out, a
  // request that receives nothing at all included. No working link stays under 1 KiB/s for half a
  // minute, while a short outage (a network change) passes; this is all that bounds a download,
  // whose size may be anything. A page of a listing or a metadata object, which are collected
  // whole in memory and are small (at most a few hundred KiB), must also be complete within
  // collected_timeout, attempts and back-off included: thirty seconds, so that the catalogue (a
  // listing of one page, then the metadata) answers within a minute, the update check within half
  // of one.
  std::chrono::milliseconds connect_timeout{10'000};
  long min_transfer_rate = 1024;
  std::chrono::milliseconds stall_timeout{30'000};
  std::chrono::milliseconds collected_timeout{30'000};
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
