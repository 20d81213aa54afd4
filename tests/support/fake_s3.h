#pragma once
// A small S3 of our own on 127.0.0.1 for what s3rver cannot do: refuse, fail and then succeed,
// cut a body short, answer garbage, never answer, and list more than 1,000 keys in S3's own order
// (bytes of the UTF-8 keys). Path-style GetObject and ListObjectsV2 (list-type=2, prefix,
// delimiter, continuation-token; pages of 1,000 entries) on one bucket; every request is recorded.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace vl::test {

class FakeS3 {
 public:
  // Consulted before the normal answer; nullopt lets the request through.
  using Override = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

  explicit FakeS3(std::optional<TlsFiles> tls = std::nullopt, std::string bucket = "vorlenix-applications-delivery");

  // What AWS_ENDPOINT_URL_S3 is set to: "http://127.0.0.1:PORT" (or https).
  std::string endpoint() const;
  void put_object(const std::string& key, std::string body);
  void set_override(Override override);

  std::vector<HttpRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }
  // Requests that were ListObjectsV2 / GetObject calls.
  std::vector<HttpRequest> listings() const;
  std::vector<HttpRequest> object_requests() const;

  // The decoded key of a path-style object request; nullopt for a bucket-level request.
  std::optional<std::string> key_of(const HttpRequest& request) const;
  // One query parameter, decoded.
  static std::optional<std::string> query_param(const HttpRequest& request, std::string_view name);

  static HttpResponse error_response(int status, std::string_view code);

 private:
  HttpResponse answer(const HttpRequest& request);
  HttpResponse list(const HttpRequest& request);

  std::string bucket_;
  bool https_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;  // std::string orders by bytes, as S3 does
  Override override_;
  HttpServer server_;  // last: stops before the members its handler reads
};

std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace vl::test
