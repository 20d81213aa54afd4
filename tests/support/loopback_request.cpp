/*
 * Sends one request through a libcurl easy handle built from LoopbackRequest and collects the
 * whole body in memory. A transport failure throws. Any HTTP status, 404 or 500 included, comes
 * back in the answer for the test to check.
 */
#include "support/loopback_request.h"

#include <curl/curl.h>

#include <stdexcept>

#include "utils/curl_owners.h"

namespace vl::test {
namespace {

// libcurl treats a return smaller than size * count as an error, so the whole piece is always
// taken.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

LoopbackAnswer send_loopback_request(const LoopbackRequest& request, const std::string& what) {
  CurlEasy easy{curl_easy_init()};
  if (!easy) throw std::runtime_error(what + ": curl_easy_init failed");
  CurlSlist headers;
  for (const std::string& header : request.headers) {
    curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
    if (!longer) throw std::runtime_error(what + ": curl_slist_append failed");
    // The list is released before reset because curl_slist_append returns the same head for a
    // non-empty list, and resetting to the pointer already held would free it. If the append
    // fails, the old list is still owned.
    headers.release();
    headers.reset(longer);
  }
  LoopbackAnswer answer;
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // "*" turns proxies off for every host, whatever the proxy variables say.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, request.limit_ms);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer.body);
  if (request.path_as_is) curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (request.body) {
    // The body is not copied and must stay alive until curl_easy_perform returns, which the
    // lifetime of request ensures. "" stands in for the null data() that an empty view may have.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->empty() ? "" : request.body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (!request.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file.c_str());
  if (const CURLcode code = curl_easy_perform(handle); code != CURLE_OK) {
    throw std::runtime_error(what + ": " + curl_easy_strerror(code));
  }
  // status stays 0 when no HTTP status line came back.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace vl::test
