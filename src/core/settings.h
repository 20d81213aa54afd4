#pragma once
// The build-time settings as one value, so that a test harness can run the same core against
// local servers. The release executable only ever uses build_settings().
#include <string>

namespace vl {

namespace platform {
struct HttpTimeouts;
}

struct Settings {
  std::string product_name;
  std::string version;
  std::string bundle_identifier;
  std::string delivery_bucket;
  std::string region;
  std::string target_triple;
  std::string catalogue_app_id;
  std::string asset_object_name;
  std::string service_base;   // scheme and host, no path, no final slash
  std::string callback_url;   // ends in "/auth-callback", no query
  std::string icon_base_url;  // public endpoint of the bucket, ends in "/"
  // Upper bounds of every web-service request; a service that never answers must not hold a
  // command forever.
  long service_connect_timeout_ms = 10'000;
  long service_total_timeout_ms = 30'000;
};

const Settings& build_settings();

// The time-outs every web-service request is sent with.
platform::HttpTimeouts service_timeouts(const Settings& settings);

}  // namespace vl
