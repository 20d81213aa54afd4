#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/curl_owners.h"
#include "utils/curl_request.h"
#include "utils/text.h"

namespace vl::platform {

namespace {

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_http_token_char);
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and what its hooks collect. The fields of an interim or followed response are
// dropped when the next status line arrives, so the answer carries the final response's only.
// They are read from the head lines as they came, not from libcurl's header store: that store
// ends a value at its first CR and keeps a fold's own blank, and the session cookie's rules
// must see the value whole.
class Exchange {
 public:
  Exchange(CURL* easy, const HttpRequest& request, std::stop_token stop, const char* ca_file)
      : request_(request),
        curl_(easy,
              {.on_head_line = [this](std::string_view line) { return on_head_line(line); },
               .on_head_end = [this] { return on_head_end(); },
               .on_body = [this](std::string_view bytes) { return on_body(bytes); },
               .on_progress = [this](curl_off_t received) { return within_limit(received); }},
              std::move(stop), ca_file) {}

  // For the options of the web service's requests.
  CURL* handle() const { return curl_.handle(); }
  Result<HttpResponse> run();

 private:
  bool on_head_line(std::string_view line);
  bool on_head_end();
  bool on_body(std::string_view bytes);
  bool within_limit(curl_off_t received);
  bool final_head() const;

  const HttpRequest& request_;
  HttpResponse response_;
  bool stopped_at_head_ = false;
  bool body_too_large_ = false;
  CurlRequest curl_;  // last: its hooks see the members above
};

Result<HttpResponse> Exchange::run() {
  const CURLcode rc = curl_.perform();
  if (body_too_large_) return fail("response body is larger than " + std::to_string(request_.max_body_bytes) + " bytes");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(std::string(REQUEST_CANCELLED));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && stopped_at_head_)) return fail(curl_.error_text(rc));
  response_.status = curl_.status();
  return std::move(response_);
}

bool Exchange::on_head_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    response_.headers.clear();
    return true;
  }
  const auto text = trim(line, " \t\r\n");
  if (text.empty()) return true;
  if ((line.front() == ' ' || line.front() == '\t') && !response_.headers.empty()) {
    auto& value = response_.headers.back().second;  // an obsolete folded continuation
    value += ' ';
    value += text;
    return true;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  response_.headers.emplace_back(std::string(trim(line.substr(0, colon), " \t\r\n")),
                                 std::string(trim(line.substr(colon + 1), " \t\r\n")));
  return true;
}

bool Exchange::on_head_end() {
  if (request_.body_handling != BodyHandling::ignore || !final_head()) return true;
  stopped_at_head_ = true;
  return false;  // ends the transfer here: the body is not read
}

bool Exchange::final_head() const {
  const long status = curl_.status();
  if (status >= 100 && status < 200) return false;
  if (request_.redirects.max_redirects > 0 && is_redirect_status(status) && curl_.has_header("Location")) {
    return false;  // curl follows it, or fails with too many redirects
  }
  return true;
}

bool Exchange::on_body(std::string_view bytes) {
  if (request_.body_handling == BodyHandling::ignore) return true;  // never kept
  if (bytes.size() > request_.max_body_bytes - response_.body.size()) {
    body_too_large_ = true;
    return false;  // ends the transfer: nothing more is received
  }
  response_.body.append(bytes);
  return true;
}

// The body bytes counted include those that curl drains itself, unseen, from a redirect that it
// follows on the same connection: an endless one would hold the request to its time-out.
bool Exchange::within_limit(curl_off_t received) {
  if (received > 0 && static_cast<std::uint64_t>(received) > request_.max_body_bytes) body_too_large_ = true;
  return !body_too_large_;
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

// The web service's options of a request, beside those of every request. ca_file: the PEM
// bundle that replaces the system trust store, for a proxy too; or null.
void set_up_request(CURL* handle, const HttpRequest& request, const HttpTimeouts& timeouts, CURLU* url,
                    curl_slist* headers, const char* ca_file) {
  curl_easy_setopt(handle, CURLOPT_CURLU, url);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  if (ca_file) curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, ca_file);
  if (request.redirects.max_redirects > 0) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.redirects.max_redirects);
  } else {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (request.method == "POST") {
    const char* body = request.body ? request.body->data() : "";
    const auto body_size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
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

  CurlEasy easy;
  if (!renew_curl_handle(easy)) return fail("failed to set up the HTTP client");
  const char* bundle = std::getenv("SSL_CERT_FILE");
  if (bundle && !*bundle) bundle = nullptr;
  Exchange exchange(easy.get(), request, std::move(stop), bundle);
  set_up_request(exchange.handle(), request, timeouts, url.get(), headers->get(), bundle);
  return exchange.run();
}

}  // namespace vl::platform
