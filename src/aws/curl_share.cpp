#include "aws/curl_share.h"

#include <new>

namespace vl {

CurlShare::CurlShare() : share_(curl_share_init()) {
  if (!share_) throw std::bad_alloc();
  pthread_mutexattr_t spinning;
  pthread_mutexattr_init(&spinning);
  pthread_mutexattr_settype(&spinning, PTHREAD_MUTEX_ADAPTIVE_NP);
  for (auto& lock : locks_) pthread_mutex_init(&lock, &spinning);
  pthread_mutexattr_destroy(&spinning);
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlShare::~CurlShare() {
  curl_share_cleanup(share_);
  for (auto& lock : locks_) pthread_mutex_destroy(&lock);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  pthread_mutex_lock(&static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data)]);
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
  pthread_mutex_unlock(&static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data)]);
}

}  // namespace vl
