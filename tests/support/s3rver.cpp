#include "support/s3rver.h"

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/loopback_request.h"

namespace vl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto START_LIMIT = 20s;
constexpr long REQUEST_LIMIT_MS = 20'000;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Independent of the client's own encoding, so that a fault there shows against s3rver.
std::string encode_every_byte(std::string_view key) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string s3rver_script() {
  fs::path script = fs::path(TESTS_SOURCE_DIR) / "support/node_modules/s3rver/bin/s3rver.js";
  if (!fs::exists(script)) throw std::runtime_error("s3rver is not installed: run scripts/setup.sh (" + script.string() + ")");
  return script.string();
}

}  // namespace

S3rver::S3rver(S3rverOptions options) : options_(std::move(options)) {
  const fs::path data = scratch_ / "data";
  const fs::path log = scratch_ / "s3rver.log";
  fs::create_directories(data);

  std::vector<std::string> args{"node", "--openssl-legacy-provider", s3rver_script(), "-d", data.string(),
                                "-a", "127.0.0.1", "-p", "0", "--silent",
                                "--configure-bucket", options_.bucket};
  if (options_.https) {
    auto tls = make_test_certificate(scratch_.path().string());
    cert_file_ = tls.cert_pem_path;
    args.insert(args.end(), {"--key", tls.key_pem_path, "--cert", tls.cert_pem_path});
  }
  process_.emplace(ChildOptions{.args = std::move(args), .log = log});

  const std::regex listening(R"(S3rver listening on 127\.0\.0\.1:(\d+))");
  const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
  while (true) {
    std::smatch match;
    std::string text = process_->log_text();
    if (std::regex_search(text, match, listening)) {
      port_ = std::stoi(match[1]);
      break;
    }
    if (!process_->running()) throw std::runtime_error("s3rver ended at start: " + text);
    if (std::chrono::steady_clock::now() >= deadline) {
      process_->stop(0ms);
      throw std::runtime_error("s3rver did not start in time: " + text);
    }
    std::this_thread::sleep_for(20ms);
  }
}

S3rver::~S3rver() = default;

std::string S3rver::endpoint() const {
  return (options_.https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string S3rver::ca_file() const {
  if (!cert_file_) throw std::runtime_error("s3rver runs without TLS");
  return *cert_file_;
}

long S3rver::request(const std::string& method, const std::string& key, std::string_view body, std::string* answer) {
  LoopbackRequest request{.method = method,
                          .url = endpoint() + "/" + options_.bucket + "/" + encode_every_byte(key),
                          .limit_ms = REQUEST_LIMIT_MS,
                          .path_as_is = true};
  if (method == "PUT") {
    request.headers = {"Content-Type: application/octet-stream", "Expect:"};
    request.body = body;
  }
  if (cert_file_) request.ca_file = *cert_file_;
  LoopbackAnswer answered = send_loopback_request(request, "s3rver " + method + " " + key);
  if (answer) *answer = std::move(answered.body);
  return answered.status;
}

void S3rver::put_object(const std::string& key, std::string_view bytes) {
  if (long status = request("PUT", key, bytes, nullptr); status != 200) {
    throw std::runtime_error("s3rver PUT " + key + " answered " + std::to_string(status));
  }
}

void S3rver::put_file(const std::string& key, const fs::path& file) {
  if (!fs::is_regular_file(file)) throw std::runtime_error("no fixture file " + file.string());
  put_object(key, read_text(file));
}

void S3rver::delete_object(const std::string& key) {
  if (long status = request("DELETE", key, {}, nullptr); status != 204 && status != 200) {
    throw std::runtime_error("s3rver DELETE " + key + " answered " + std::to_string(status));
  }
}

std::optional<std::string> S3rver::get_object(const std::string& key) {
  std::string body;
  long status = request("GET", key, {}, &body);
  if (status == 404) return std::nullopt;
  if (status != 200) throw std::runtime_error("s3rver GET " + key + " answered " + std::to_string(status));
  return body;
}

}  // namespace vl::test
