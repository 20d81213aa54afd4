// What this machine can do without any client in the way, as the yardstick of the download
// benchmark. Each mode prints one JSON line with the seconds it took and the bytes it moved.
//
//   bench-limits memcpy MIB                          copy MIB of memory (buffers already faulted in)
//   bench-limits receive PORT CONNECTIONS PATHS      GET every path (one a line) from 127.0.0.1:PORT
//                                                    over CONNECTIONS keep-alive connections, bodies
//                                                    dropped as they arrive (receive to /dev/null)
//   bench-limits write DIR COUNT BYTES THREADS       write COUNT files of BYTES into DIR on THREADS
//                                                    threads, each preallocated to its length first
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/error.h"
#include "utils/file_write.h"
#include "utils/split_into_chunks.h"
#include "utils/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BLOCK_BYTES = 1 << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-limits: %s\n", what.c_str());
  std::exit(1);
}

void print_result(Clock::time_point start, std::uint64_t bytes) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"seconds\":%.4f,\"bytes\":%llu,\"gib_per_second\":%.2f}\n", seconds,
              static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / seconds / (1 << 30));
}

int memory_copy(std::uint64_t mib) {
  const std::size_t buffer = std::min<std::uint64_t>(mib, 256) << 20;
  std::vector<char> from(buffer, 1), to(buffer, 2);  // written once, so every page is mapped
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < (mib << 20); done += buffer) std::memcpy(to.data(), from.data(), buffer);
  print_result(start, mib << 20);
  return to[buffer / 2] == 1 ? 0 : 1;
}

// Reads one response and drops its body; the number of body bytes.
std::uint64_t receive_one(int socket, std::vector<char>& block, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    die("send failed: " + vl::system_error_text(errno));
  }
  std::string head;
  std::size_t head_end;
  std::size_t body_seen = 0;
  while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > 64 * 1024) die("head too long for " + path);
    const auto got = ::recv(socket, block.data(), block.size(), 0);
    if (got <= 0) die("connection closed before the head of " + path);
    head.append(block.data(), static_cast<std::size_t>(got));
  }
  if (!head.starts_with("HTTP/1.1 200")) die(path + ": " + head.substr(0, head.find('\r')));
  body_seen = head.size() - head_end - 4;
  const auto field = head.find("Content-Length: ");
  if (field == std::string::npos) die(path + ": no Content-Length");
  std::uint64_t length = 0;
  std::from_chars(head.data() + field + 16, head.data() + head.size(), length);
  for (std::uint64_t left = length - std::min<std::uint64_t>(body_seen, length); left > 0;) {
    const auto got = ::recv(socket, block.data(), std::min<std::uint64_t>(block.size(), left), 0);
    if (got <= 0) die("body of " + path + " cut short");
    left -= static_cast<std::uint64_t>(got);
  }
  return length;
}

int receive(int port, std::size_t connections, const fs::path& path_list) {
  std::vector<std::string> paths;
  std::ifstream list(path_list);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) paths.push_back(line);
  auto shares = vl::split_into_chunks(std::move(paths), std::max<std::size_t>(1, connections));
  std::atomic<std::uint64_t> bytes{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> receivers;
    for (auto& share : shares) {
      receivers.emplace_back([&bytes, &share, port] {
        vl::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          die("cannot connect: " + vl::system_error_text(errno));
        }
        std::vector<char> block(BLOCK_BYTES);
        for (const auto& path : share) bytes += receive_one(socket.get(), block, path);
      });
    }
  }
  print_result(start, bytes);
  return 0;
}

int write_files(const fs::path& dir, std::size_t count, std::uint64_t file_bytes, std::size_t threads) {
  fs::create_directories(dir);
  std::vector<char> block(BLOCK_BYTES);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  const auto start = Clock::now();
  {
    std::vector<std::jthread> writers;
    for (std::size_t t = 0; t < std::max<std::size_t>(1, threads); ++t) {
      writers.emplace_back([&, t] {
        for (std::size_t i = t; i < count; i += std::max<std::size_t>(1, threads)) {
          std::string name = "f";
          name += std::to_string(i);
          const auto path = dir / name;
          vl::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
          if (!file) die(path.string() + ": " + vl::system_error_text(errno));
          // Where the file system cannot preallocate, the writes still measure it.
          if (file_bytes > 0) ::posix_fallocate(file.get(), 0, static_cast<off_t>(file_bytes));
          for (std::uint64_t left = file_bytes; left > 0;) {
            const auto n = std::min<std::uint64_t>(block.size(), left);
            if (auto written = vl::write_all(file.get(), {block.data(), n}); !written) {
              die(path.string() + ": " + written.error().message);
            }
            left -= n;
          }
        }
      });
    }
  }
  print_result(start, count * file_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "memcpy" && argc == 3) return memory_copy(std::strtoull(argv[2], nullptr, 10));
  if (mode == "receive" && argc == 5) return receive(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (mode == "write" && argc == 6) {
    return write_files(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                       std::strtoull(argv[5], nullptr, 10));
  }
  std::fprintf(stderr,
               "usage: bench-limits memcpy MIB | receive PORT CONNECTIONS PATHS | write DIR COUNT BYTES THREADS\n");
  return 2;
}
