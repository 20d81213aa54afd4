// A fast static object server for the benchmarks: serves a folder in the bucket layout
// (ROOT/BUCKET/KEY) over plain HTTP on 127.0.0.1 with enough of the object store's wire form for
// the launcher's client, curl, rclone and aws-cli: ListObjects (1 and 2, prefix, delimiter,
// pages), GetObject and HeadObject (with Range), ListBuckets, GetBucketLocation. It ignores
// signatures, keeps connections alive and serves each on a thread of its own, bodies from memory
// or with sendfile from the page cache, so that it is not what a benchmark measures.
//
//   bench-object-server --root DIR [--port N] [--port-file FILE] [--rate BYTES_PER_SECOND]
//
// --rate sends every body through one shared link of that rate. Prints
// "bench-object-server listening on 127.0.0.1:PORT" once it accepts; SIGINT or SIGTERM stop it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection.h"
#include "object_catalog.h"
#include "utils/error.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_CONNECTIONS = 512;
constexpr int IDLE_SECONDS = 60;

struct Options {
  fs::path root;
  int port = 0;
  std::optional<fs::path> port_file;
  std::optional<double> rate;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--root") options.root = value;
    else if (name == "--port") options.port = std::atoi(value);
    else if (name == "--port-file") options.port_file = value;
    else if (name == "--rate") options.rate = std::strtod(value, nullptr);
    else return std::nullopt;
  }
  if (argc % 2 == 0 || options.root.empty() || (options.rate && *options.rate <= 0)) return std::nullopt;
  return options;
}

// One accepted connection and the thread that serves it; the thread goes (joined) before the socket.
struct Connection {
  vl::UniqueFd socket;
  std::atomic<bool> done{false};
  std::jthread thread;
};

vl::UniqueFd listen_on_loopback(int port) {
  vl::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return listener;
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1024) != 0) {
    listener.reset();
  }
  return listener;
}

int bound_port(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void tune(int socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval idle{IDLE_SECONDS, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: bench-object-server --root DIR [--port N] [--port-file FILE] [--rate BYTES_PER_SECOND]\n");
    return 2;
  }
  const unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  auto buckets = bench::load_buckets(options->root, threads);
  if (!buckets) {
    std::fprintf(stderr, "bench-object-server: %s\n", buckets.error().message.c_str());
    return 1;
  }

  // The stop signals are read from a descriptor by the accepting thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  vl::UniqueFd stop_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));

  vl::UniqueFd listener = listen_on_loopback(options->port);
  if (!listener || !stop_fd) {
    std::fprintf(stderr, "bench-object-server: cannot listen on port %d: %s\n", options->port, vl::system_error_text(errno).c_str());
    return 1;
  }
  const int port = bound_port(listener.get());
  if (options->port_file) {
    const fs::path partial = options->port_file->string() + ".partial";
    std::ofstream(partial) << port << "\n";
    fs::rename(partial, *options->port_file);
  }
  std::printf("bench-object-server listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::optional<bench::LinkThrottle> link;
  if (options->rate) link.emplace(*options->rate);
  const bench::ServeContext context{*buckets, link ? &*link : nullptr};
  std::list<std::unique_ptr<Connection>> connections;

  for (;;) {
    pollfd waits[2] = {{listener.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[1].revents != 0) break;
    vl::UniqueFd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) continue;
    connections.remove_if([](const auto& connection) { return connection->done.load(); });
    if (connections.size() >= MAX_CONNECTIONS) continue;  // closed at once: the client sees a reset
    tune(socket.get());
    auto& connection = *connections.emplace_back(std::make_unique<Connection>());
    connection.socket = std::move(socket);
    connection.thread = std::jthread([&connection, &context] {
      bench::serve_connection(connection.socket.get(), context);
      // The peer learns at once that nothing more is read; the descriptor closes when reaped.
      ::shutdown(connection.socket.get(), SHUT_RDWR);
      connection.done = true;
    });
  }
  // Wakes every connection thread from its wait; the list then joins them.
  for (const auto& connection : connections) ::shutdown(connection->socket.get(), SHUT_RDWR);
  connections.clear();
  return 0;
}
