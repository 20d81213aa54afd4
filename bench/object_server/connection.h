#pragma once
// One client connection of the bench server: HTTP/1.1 requests one after another (keep-alive)
// until the peer closes, sends "Connection: close", misbehaves, or the socket is shut down.
#include <chrono>
#include <cstddef>
#include <mutex>

#include "object_catalog.h"

namespace bench {

// A shared link of a fixed rate: every body byte of every connection passes through it in small
// pieces, so concurrent downloads share the rate as they would share a slow line.
class LinkThrottle {
 public:
  explicit LinkThrottle(double bytes_per_second) : bytes_per_second_(bytes_per_second) {}
  // When a piece of this many bytes may go out.
  std::chrono::steady_clock::time_point reserve(std::size_t bytes);

 private:
  double bytes_per_second_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point free_at_{};
};

struct ServeContext {
  const Buckets& buckets;
  LinkThrottle* link = nullptr;  // none: bodies go out as fast as the socket takes them
};

void serve_connection(int socket, const ServeContext& context);

}  // namespace bench
