#include "utils/curl_request.h"

#include <utility>

namespace vl {

bool renew_curl_handle(CurlEasy& easy) {
  if (easy) curl_easy_reset(easy.get());
  else easy.reset(curl_easy_init());
  return easy != nullptr;
}

CurlRequest::CurlRequest(CURL* easy, CurlHooks hooks, std::stop_token stop, const char* ca_file)
    : easy_(easy), hooks_(std::move(hooks)), stop_(std::move(stop)) {
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
  // Name resolution must not use signals: requests run on many threads at once.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlRequest::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlRequest::on_write);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlRequest::on_progress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
}

// A handle that is kept for the next request must not point at hooks and a buffer that are gone.
CurlRequest::~CurlRequest() { curl_easy_reset(easy_); }

long CurlRequest::status() const {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Request -1 is the response being read while a head comes in, the last one afterwards.
bool CurlRequest::has_header(const char* name) const {
  curl_header* field = nullptr;
  return curl_easy_header(easy_, name, 0, CURLH_HEADER, -1, &field) == CURLHE_OK;
}

std::string CurlRequest::error_text(CURLcode code) const {
  return error_text_[0] != '\0' ? std::string(error_text_) : std::string(curl_easy_strerror(code));
}

// Returning less than was handed in ends the transfer with CURLE_WRITE_ERROR.
std::size_t CurlRequest::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto& self = *static_cast<CurlRequest*>(self_ptr);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // The line that libcurl itself ends a head with.
  if (line == "\r\n" || line == "\n") return !self.hooks_.on_head_end || self.hooks_.on_head_end() ? length : 0;
  return !self.hooks_.on_head_line || self.hooks_.on_head_line(line) ? length : 0;
}

std::size_t CurlRequest::on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto& self = *static_cast<CurlRequest*>(self_ptr);
  const std::size_t length = size * count;
  return !self.hooks_.on_body || self.hooks_.on_body(std::string_view(data, length)) ? length : 0;
}

int CurlRequest::on_progress(void* self_ptr, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& self = *static_cast<CurlRequest*>(self_ptr);
  if (self.hooks_.on_progress && !self.hooks_.on_progress(received)) return 1;
  return self.stop_.stop_requested() ? 1 : 0;
}

}  // namespace vl
