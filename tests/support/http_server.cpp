#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vl::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// A status that is not listed still gets the phrase 'Status', so the status line always has three
// parts.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Compares names case-insensitively and returns the first match; an absent header and a header
// sent empty both give an empty string.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

// Holds a TLS context only when tls was given; a null ctx is what marks plain HTTP in base_url and
// in Connection.
struct HttpServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// One connection, plain or TLS.
class Connection {
 public:
  // The TLS handshake runs here and blocks the worker; a failed handshake only marks the
  // connection as not ok, and serve then skips its loop.
  Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd);
      if (SSL_accept(ssl_) <= 0) ok_ = false;
    }
  }
  ~Connection() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool ok() const { return ok_; }
  // For plain and TLS alike, returns the byte count, 0 at end, or a negative value on error, as
  // read_request expects.
  long read(char* buffer, std::size_t size) {
    if (ssl_) return SSL_read(ssl_, buffer, static_cast<int>(size));
    return ::recv(fd_, buffer, size, 0);
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL stops a plain send to a peer that has gone from raising SIGPIPE; a failed or
      // zero-byte write makes write_all return false.
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

// Reads one request; false at the end of the connection or on garbage.
bool read_request(Connection& conn, std::string& pending, HttpRequest& request) {
  char buffer[16384];
  std::size_t header_end;
  // pending may already hold bytes of this request that were read along with the previous one, so
  // it is searched before anything more is read.
  while ((header_end = pending.find("\r\n\r\n")) == std::string::npos) {
    long n = conn.read(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = pending.substr(0, header_end);
  pending.erase(0, header_end + 4);

  auto line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  // A request line without two spaces ends the connection. Example: 'GET /a?b=1 HTTP/1.1' gives
  // path '/a' and query 'b=1'.
  if (first_space == std::string::npos || second_space == std::string::npos) return false;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.query = question == std::string::npos ? "" : request.target.substr(question + 1);

  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    auto line = head.substr(at, end - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      // Leading blanks of a value are dropped and trailing ones kept; lines without a colon are
      // ignored.
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    at = end + 2;
  }

  std::size_t length = 0;
  // The body is exactly Content-Length bytes, or 0 when the header is absent; any surplus stays in
  // pending for the next request.
  if (auto text = request.header("Content-Length"); !text.empty()) length = std::stoul(text);
  while (pending.size() < length) {
    long n = conn.read(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  request.body = pending.substr(0, length);
  pending.erase(0, length);
  return true;
}

}  // namespace

HttpServer::HttpServer(Handler handler, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->ctx, tls->cert_pem_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ctx, tls->key_pem_path.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: cannot load the certificate");
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  socklen_t size = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  // stopping_ is set before the listener is shut, so accept_loop sees it when accept4 fails. The
  // acceptor is joined before workers_ is walked, so no worker is added during the joins.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
}

std::string HttpServer::base_url() const {
  // Over TLS the host is localhost, the name in the test certificate; plain HTTP uses the address.
  return (impl_->ctx ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // The fd is registered and its worker started under the lock that serve's cleanup also takes,
    // so open_fds_ stays in step with the destructor's shutdown pass.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  {
    Connection conn(fd, impl_->ctx);
    std::string pending;
    // A request is recorded before the handler runs, so a request that is never answered still
    // shows up in requests().
    while (conn.ok() && !stopping_) {
      HttpRequest request;
      if (!read_request(conn, pending, request)) break;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      HttpResponse response = handler_(request);
      // The delay sleeps in 10 ms steps so that the destructor never waits out a whole delay.
      if (response.delay.count() > 0) {
        auto until = std::chrono::steady_clock::now() + response.delay;
        while (!stopping_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (response.never_answer) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      if (response.raw) {
        conn.write_all(*response.raw);
        break;
      }
      std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
      for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
      // These responses end the connection once sent, and all but the endless one announce that in
      // a Connection header.
      const bool closes = response.omit_content_length || response.cut_after.has_value() || response.endless_body ||
                          response.repeat_body;
      if (response.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (response.endless_body) {
        // The endless body states a length it never reaches and is sent until a write fails or the
        // server stops.
        head += "Content-Length: 1099511627776\r\n";
      } else if (!response.omit_content_length) {
        // stated_length can claim a size other than the bytes sent; cut_after below trims the
        // bytes while this header still states the full size.
        head += "Content-Length: " + std::to_string(response.stated_length.value_or(response.body.size())) + "\r\n";
      }
      if (closes && !response.endless_body) head += "Connection: close\r\n";  // endless: as if to keep it open
      head += "\r\n";
      std::string_view body = response.body;
      // A HEAD answer keeps its headers, including the length, but sends no body.
      if (request.method == "HEAD") body = {};
      if (response.cut_after) body = body.substr(0, std::min(*response.cut_after, body.size()));
      bool sent = conn.write_all(head);
      // Each piece as one chunk of the chunked coding; the last chunk only once the body has ended.
      const auto send = [&](std::string_view piece) {
        if (!response.chunked) return conn.write_all(piece);
        if (piece.empty()) return true;
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return conn.write_all(size) && conn.write_all(piece) && conn.write_all("\r\n");
      };
      if (sent && response.endless_body) {
        std::string block;
        while (block.size() < 64 * 1024) block += response.body.empty() ? "x" : response.body;
        while (sent && !stopping_) sent = send(block);
      } else {
        do {
          if (sent && response.chunk_size > 0) {
            // Example: a 10-byte body with chunk_size 4 goes out as 4, 4 and 2 bytes, sleeping
            // chunk_delay after each piece and calling after_chunk with 4, 8 and 10.
            for (std::size_t at = 0; sent && at < body.size() && !stopping_; at += response.chunk_size) {
              sent = send(body.substr(at, response.chunk_size));
              std::this_thread::sleep_for(response.chunk_delay);
              if (sent && response.after_chunk) response.after_chunk(std::min(at + response.chunk_size, body.size()));
            }
          } else if (sent) {
            sent = send(body);
          }
        } while (sent && response.repeat_body && !body.empty() && !stopping_);
        // The terminating zero chunk goes out only once the body has ended; with repeat_body the
        // body never ends.
        if (sent && response.chunked && !response.repeat_body) sent = conn.write_all("0\r\n\r\n");
      }
      if (!sent || closes) break;
    }
  }
  // The fd is closed and removed under mutex_, so the destructor never shuts down a number the
  // kernel has already reused for another descriptor.
  std::lock_guard lock(mutex_);
  ::close(fd);
  std::erase(open_fds_, fd);
}

TlsFiles make_test_certificate(const std::string& dir) {
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                        files.key_pem_path + "' -out '" + files.cert_pem_path + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make a test certificate");
  return files;
}

}  // namespace vl::test
