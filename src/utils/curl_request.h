#pragma once
// One libcurl request as the launcher makes every request, for the object-store client and the
// web-service client alike: no signals, HTTP and HTTPS only, the peer's certificate and host name
// checked against the system trust store or a PEM bundle that replaces it, and a stop token that
// ends every wait. The client adds the options of its own protocol and runs it; the head, the
// body and the progress come back to it through its hooks, on the requesting thread.
#include <curl/curl.h>

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/curl_owners.h"

namespace vl {

// The error text of a request that a stop request ended.
inline constexpr std::string_view REQUEST_CANCELLED = "request was cancelled";

// A hook that returns false ends the transfer at once: the run then fails with CURLE_WRITE_ERROR
// (head and body hooks) or CURLE_ABORTED_BY_CALLBACK (progress hook). Every hook may be empty.
struct CurlHooks {
  // Each line of a response head as it came, line end included, the blank line that ends the
  // head excepted: of interim, followed and final responses alike, and trailers.
  std::function<bool(std::string_view line)> on_head_line = {};
  // The end of a head; status() and has_header() then speak of that head.
  std::function<bool()> on_head_end = {};
  std::function<bool(std::string_view bytes)> on_body = {};
  // During every wait, at least about once a second, with the body bytes received so far (those
  // that libcurl drains itself from a redirect that it follows included); asked before the stop.
  std::function<bool(curl_off_t received)> on_progress = {};
};

// Makes `easy` ready for a new request: a handle kept from an earlier one is reset, so that what
// carries over is only what libcurl builds once per handle (its connections, event loop, wake-up
// sockets and buffers), an empty one is made. False when libcurl cannot make a handle.
bool renew_curl_handle(CurlEasy& easy);

class CurlRequest {
 public:
  // Sets the options that every request has on a handle fresh from renew_curl_handle. ca_file: a
  // PEM bundle in place of the system trust store, or null. The request holds the handle (its
  // hooks and error buffer are this object's) until it goes, and then resets it.
  CurlRequest(CURL* easy, CurlHooks hooks, std::stop_token stop, const char* ca_file);
  ~CurlRequest();
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // For the options of the client's own protocol.
  CURL* handle() const { return easy_; }
  CURLcode perform() { return curl_easy_perform(easy_); }

  bool stop_requested() const { return stop_.stop_requested(); }
  // Of the head being read, or else of the last response; 0 before a status line came.
  long status() const;
  // Whether the head being read, or else the last response, has a field of this name (any case).
  bool has_header(const char* name) const;
  // libcurl's own account of the failure, else the text of its code.
  std::string error_text(CURLcode code) const;

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);

  CURL* easy_;
  CurlHooks hooks_;
  std::stop_token stop_;
  char error_text_[CURL_ERROR_SIZE] = {};
};

}  // namespace vl
