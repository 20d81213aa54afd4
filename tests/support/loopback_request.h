#pragma once
// One blocking HTTP request from a test to a peer on 127.0.0.1 (the object store's seeding,
// the fake service's control address), bounded in time, never through a proxy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::test {

struct LoopbackRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string_view> body;  // sent when present, even when empty
  std::string ca_file;                   // empty: plain HTTP
  long limit_ms = 20'000;
  bool path_as_is = false;
};

struct LoopbackAnswer {
  long status = 0;
  std::string body;
};

// Throws std::runtime_error("<what>: <libcurl's text>") when no answer came back.
LoopbackAnswer send_loopback_request(const LoopbackRequest& request, const std::string& what);

}  // namespace vl::test
