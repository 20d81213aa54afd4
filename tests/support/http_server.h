#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: every response is decided by the test's
// handler, which can also misbehave on purpose (delay, never answer, cut the body short).
#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vl::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target up to "?"
  std::string query;   // after "?", without it
  Headers headers;
  std::string body;
  // First header of that name, compared without regard to case; empty when absent.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};     // wait before answering
  bool never_answer = false;              // hold the connection without a byte until the server stops
  bool omit_content_length = false;       // body ends when the connection closes
  std::optional<std::size_t> cut_after;   // send this many body bytes (Content-Length stays whole), then close
  std::size_t chunk_size = 0;             // with chunk_delay: trickle the body
  std::chrono::milliseconds chunk_delay{0};
  // With chunk_size: called after each chunk with the body bytes sent so far, on the server's
  // thread (a test can hold the body there until the client has reacted to what it got).
  std::function<void(std::size_t sent)> after_chunk;
  // A hostile peer: Content-Length states a terabyte on a connection kept open, and the body (or
  // "x" when empty) is sent over and over until the client goes or the server stops.
  bool endless_body = false;
  bool repeat_body = false;               // send the body (trickled, if so asked) again and again, then close
  bool chunked = false;                   // Transfer-Encoding: chunked, each piece sent as one chunk
  std::optional<std::uint64_t> stated_length;  // the Content-Length sent, in place of the body's own
  std::optional<std::string> raw;         // these bytes in place of an HTTP answer, then close
};

struct TlsFiles {
  std::string cert_pem_path;
  std::string key_pem_path;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  explicit HttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://localhost:PORT" (the test certificate names localhost).
  std::string base_url() const;
  std::vector<HttpRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::unique_ptr<Impl> impl_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl command in dir.
TlsFiles make_test_certificate(const std::string& dir);

}  // namespace vl::test
