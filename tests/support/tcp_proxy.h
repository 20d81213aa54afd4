#pragma once
// A TCP forwarder on 127.0.0.1 in front of a real server, for faults the server itself cannot
// make: the peer dies in the middle of a transfer (every connection reset, the port refusing), and
// comes back on the same port. Optionally slows the server's answers down so that a test can
// strike while a body is on the way.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {

class TcpProxy {
 public:
  explicit TcpProxy(int upstream_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // At most this many bytes of the server's answers per 10 ms, summed over all connections;
  // 0 lifts the limit.
  void throttle(std::size_t bytes_per_tick);
  // Waits until a request line holding `text` has been forwarded to the server.
  bool wait_for_request(const std::string& text, std::chrono::milliseconds limit);
  // Connections that the client holds open now.
  std::size_t open_connections() const {
    std::lock_guard lock(mutex_);
    return open_fds_.size();
  }
  // How many bytes of answers have been forwarded to the client so far.
  std::size_t bytes_to_client() const { return bytes_to_client_; }

  // The peer hangs: connections stay open, nothing flows either way until thaw().
  void freeze() { frozen_ = true; }
  void thaw() { frozen_ = false; }

  // The peer dies: every open connection is reset and the port refuses new ones.
  void kill();
  // The peer is back on the same port.
  void revive();

 private:
  void listen_on(int port);
  void accept_loop(int listen_fd);
  void pump(int client_fd);
  std::size_t take_allowance(std::size_t wanted);

  int upstream_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<std::size_t> bytes_to_client_{0};
  mutable std::mutex mutex_;
  std::condition_variable seen_changed_;
  std::string seen_requests_;  // request lines, one per line
  std::vector<int> open_fds_;
  std::vector<std::thread> pumps_;
  std::size_t bytes_per_tick_ = 0;
  std::chrono::steady_clock::time_point tick_start_{};
  std::size_t tick_used_ = 0;
};

}  // namespace vl::test
