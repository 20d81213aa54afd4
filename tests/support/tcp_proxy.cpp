#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vl::test {

using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A reset rather than an orderly close: the client sees the peer die.
void reset(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

TcpProxy::TcpProxy(int upstream_port) : upstream_port_(upstream_port) { listen_on(0); }

TcpProxy::~TcpProxy() {
  kill();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    pumps.swap(pumps_);
  }
  for (auto& pump : pumps) pump.join();
}

void TcpProxy::listen_on(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  auto address = loopback(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("proxy: cannot listen on 127.0.0.1");
  socklen_t size = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  stopping_ = false;
  acceptor_ = std::thread([this, fd = listen_fd_] { accept_loop(fd); });
}

void TcpProxy::kill() {
  if (listen_fd_ < 0) return;
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) reset(fd);
    pumps.swap(pumps_);
  }
  for (auto& pump : pumps) pump.join();
}

void TcpProxy::revive() {
  if (listen_fd_ >= 0) return;
  listen_on(port_);
}

void TcpProxy::throttle(std::size_t bytes_per_tick) {
  std::lock_guard lock(mutex_);
  bytes_per_tick_ = bytes_per_tick;
}

bool TcpProxy::wait_for_request(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return seen_changed_.wait_for(lock, limit, [&] { return seen_requests_.find(text) != std::string::npos; });
}

void TcpProxy::accept_loop(int listen_fd) {
  while (!stopping_) {
    const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(client);
      return;
    }
    open_fds_.push_back(client);
    pumps_.emplace_back([this, client] { pump(client); });
  }
}

std::size_t TcpProxy::take_allowance(std::size_t wanted) {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (bytes_per_tick_ == 0) return wanted;
      const auto now = std::chrono::steady_clock::now();
      if (now - tick_start_ >= 10ms) {
        tick_start_ = now;
        tick_used_ = 0;
      }
      if (tick_used_ < bytes_per_tick_) {
        const auto granted = std::min(wanted, bytes_per_tick_ - tick_used_);
        tick_used_ += granted;
        return granted;
      }
    }
    if (stopping_) return 0;
    std::this_thread::sleep_for(1ms);
  }
}

// Both directions of one connection until either side ends or the peer is killed.
void TcpProxy::pump(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(upstream_port_);
  const bool connected = ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (connected) {
    int yes = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  }
  char buffer[16384];
  while (connected && !stopping_) {
    if (frozen_) {
      // Nothing is read or sent, but a client that gives up and closes is noticed.
      pollfd watch{client, POLLRDHUP, 0};
      if (::poll(&watch, 1, 5) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
      continue;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, 20) < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      {
        // Request lines as they pass, for wait_for_request.
        std::lock_guard lock(mutex_);
        const std::string_view text(buffer, static_cast<std::size_t>(got));
        for (std::size_t at = 0; at < text.size();) {
          auto end = text.find("\r\n", at);
          if (end == std::string_view::npos) end = text.size();
          const auto line = text.substr(at, end - at);
          if (line.starts_with("GET ") || line.starts_with("POST ") || line.starts_with("HEAD ")) {
            seen_requests_.append(line).push_back('\n');
          }
          at = end + 2;
        }
        seen_changed_.notify_all();
      }
      if (!send_all(server, buffer, static_cast<std::size_t>(got))) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto allowed = take_allowance(sizeof buffer);
      if (allowed == 0) break;
      const auto got = ::recv(server, buffer, allowed, 0);
      if (got <= 0) break;
      if (!send_all(client, buffer, static_cast<std::size_t>(got))) break;
      bytes_to_client_ += static_cast<std::size_t>(got);
    }
  }
  if (stopping_) reset(client);
  std::lock_guard lock(mutex_);
  ::close(server);
  ::close(client);
  std::erase(open_fds_, client);
}

}  // namespace vl::test
