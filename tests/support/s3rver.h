#pragma once
// s3rver (npm) as the real S3 peer of the tests: one process on a free port of 127.0.0.1, plain
// HTTP or HTTPS with a certificate made for the test, with the delivery bucket created. Started by
// the constructor, killed by the destructor; every wait is bounded. Failures throw
// std::runtime_error, which GoogleTest reports as a failed test.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/runner_client.h"

namespace vl::test {

inline constexpr const char* DELIVERY_BUCKET_NAME = "vorlenix-applications-delivery";

struct S3rverOptions {
  bool https = false;
  std::string bucket = DELIVERY_BUCKET_NAME;
};

class S3rver {
 public:
  explicit S3rver(S3rverOptions options = {});
  ~S3rver();
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  int port() const { return port_; }
  // What AWS_ENDPOINT_URL_S3 is set to: "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string endpoint() const;
  // HTTPS only: the PEM file of the server's certificate, for SSL_CERT_FILE.
  std::string ca_file() const;

  // Stores an object under the key, sent as it stands (every byte percent-encoded).
  void put_object(const std::string& key, std::string_view bytes);
  void put_file(const std::string& key, const std::filesystem::path& file);
  void delete_object(const std::string& key);
  // The object as s3rver serves it; nullopt for a missing key.
  std::optional<std::string> get_object(const std::string& key);

 private:
  long request(const std::string& method, const std::string& key, std::string_view body, std::string* answer);

  S3rverOptions options_;
  ScratchDir scratch_;
  std::optional<std::string> cert_file_;
  std::optional<ChildProcess> process_;  // last: stops before the scratch folder goes
  int port_ = 0;
};

}  // namespace vl::test
