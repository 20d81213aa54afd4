#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "utils/curl_owners.h"
#include "utils/text.h"

namespace vl::platform {

namespace {

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_http_token_char);
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the header callback collects. Headers of an interim or followed response are dropped when
// the next status line arrives, so the answer carries the final response's headers only.
struct Collector {
  const HttpRequest* request = nullptr;
  std::stop_token stop;
  HttpResponse response;
  long head_status = 0;
  bool head_has_location = false;
  bool stopped_at_head = false;
  bool body_too_large = false;

  bool final_head() {
    if (head_status >= 100 && head_status < 200) return false;
    if (request->redirects.max_redirects > 0 && is_redirect_status(head_status) && head_has_location) {
      return false;  // curl follows it, or fails with too many redirects
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);

  if (line.starts_with("HTTP/")) {
    collector.response.headers.clear();
    collector.head_has_location = false;
    const auto space = line.find(' ');
    collector.head_status = space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    return length;
  }
  if (trim(line, " \t\r\n").empty()) {
    if (collector.request->body_handling == BodyHandling::ignore && collector.final_head()) {
      collector.stopped_at_head = true;
      return 0;  // ends the transfer here: the body is not read
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !collector.response.headers.empty()) {
    auto& value = collector.response.headers.back().second;  // an obsolete folded continuation
    value += ' ';
    value += trim(line, " \t\r\n");
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(trim(line.substr(0, colon), " \t\r\n"));
  std::string value(trim(line.substr(colon + 1), " \t\r\n"));
  if (equals_ignoring_ascii_case(name, "Location")) collector.head_has_location = true;
  collector.response.headers.emplace_back(std::move(name), std::move(value));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  const size_t length = size * count;
  if (collector.request->body_handling == BodyHandling::ignore) return length;  // never kept
  if (length > collector.request->max_body_bytes - collector.response.body.size()) {
    collector.body_too_large = true;
    return 0;  // ends the transfer: nothing more is received
  }
  collector.response.body.append(data, length);
  return length;
}

// Called by curl during every wait, at least about once a second; non-zero ends the transfer.
// The body bytes it counts include those that curl drains itself, unseen, from a redirect that it
// follows on the same connection: an endless one would hold the request to its time-out.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& collector = *static_cast<Collector*>(user);
  if (received > 0 && static_cast<std::uint64_t>(received) > collector.request->max_body_bytes) {
    collector.body_too_large = true;
    return 1;
  }
  return collector.stop.stop_requested() ? 1 : 0;
}

Result<CurlSlist> header_list(const HttpRequest& request) {
  CurlSlist list;
  bool has_content_type = false;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name)) return fail("invalid HTTP header name");
    if (!is_valid_header_value(value)) return fail("invalid HTTP header value");
    if (equals_ignoring_ascii_case(name, "Content-Type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  if (request.method == "POST") {
    // curl would add a form content type and an Expect header of its own.
    if (!has_content_type && !append("Content-Type:")) return fail("out of memory");
    if (!append("Expect:")) return fail("out of memory");
  }
  return list;
}

}  // namespace

bool is_valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<HttpResponse> send_request(const HttpRequest& request, const HttpTimeouts& timeouts, std::stop_token stop) {
  if (stop.stop_requested()) return fail(std::string(REQUEST_CANCELLED));
  if (request.method != "GET" && request.method != "POST") return fail("unsupported HTTP method " + request.method);
  auto headers = header_list(request);
  if (!headers) return std::unexpected(headers.error());

  CurlUrl url(curl_url());
  if (!url) return fail("failed to set up the HTTP client");
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK)
    return fail(std::string("invalid URL: ") + curl_url_strerror(rc));

  CurlEasy curl(curl_easy_init());
  if (!curl) return fail("failed to set up the HTTP client");
  CURL* handle = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};
  Collector collector;
  collector.request = &request;
  collector.stop = std::move(stop);

  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &collector);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, bundle);
  }
  if (request.redirects.max_redirects > 0) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.redirects.max_redirects);
  } else {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &collector);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &collector);
  if (request.method == "POST") {
    const char* body = request.body ? request.body->data() : "";
    const auto body_size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(handle);
  if (collector.body_too_large)
    return fail("response body is larger than " + std::to_string(request.max_body_bytes) + " bytes");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(std::string(REQUEST_CANCELLED));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && collector.stopped_at_head))
    return fail(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
  collector.response.status = collector.head_status;
  return std::move(collector.response);
}

}  // namespace vl::platform
