#pragma once
// The caches that every request of the object-store client shares.
#include <curl/curl.h>

#include <pthread.h>

#include <array>

namespace vl {

// A connection cache, DNS cache and TLS session cache shared by every request of one client, on
// any thread: libcurl takes these locks around each use.
class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  // Held for a few hundred nanoseconds (a look into a cache) by the threads of every download part
  // at once, up to tens of thousands of times a second on small files: a waiter spins briefly
  // before it sleeps, instead of a sleep and a wake-up in the kernel for each collision.
  std::array<pthread_mutex_t, CURL_LOCK_DATA_LAST> locks_;
};

}  // namespace vl
