#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace vl::platform {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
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
  if (trim(line).empty()) {
    if (collector.request->body_handling == BodyHandling::ignore && collector.final_head()) {
      collector.stopped_at_head = true;
      return 0;  // ends the transfer here: the body is not read
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !collector.response.headers.empty()) {
    auto& value = collector.response.headers.back().second;  // an obsolete folded continuation
    value += ' ';
    value += trim(line);
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (iequals(name, "Location")) collector.head_has_location = true;
  collector.response.headers.emplace_back(std::move(name), std::move(value));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& collector = *static_cast<Collector*>(user);
  collector.response.body.append(data, size * count);
  return size * count;
}

// Called by curl during every wait, at least about once a second; non-zero ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Collector*>(user)->stop.stop_requested() ? 1 : 0;
}

Result<SlistPtr> header_list(const HttpRequest& request) {
  SlistPtr list;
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
    if (iequals(name, "Content-Type")) has_content_type = true;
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

  CurlUrlPtr url(curl_url());
  if (!url) return fail("failed to set up the HTTP client");
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK)
    return fail(std::string("invalid URL: ") + curl_url_strerror(rc));

  CurlPtr curl(curl_easy_init());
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
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(std::string(REQUEST_CANCELLED));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && collector.stopped_at_head))
    return fail(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)));
  collector.response.status = collector.head_status;
  return std::move(collector.response);
}

}  // namespace vl::platform
