#pragma once
// The web service's HTTP client: one libcurl handle per request, dropped after it. TLS is always
// verified (the system trust store, or the PEM bundle named by SSL_CERT_FILE); proxies come from
// the standard environment variables, NO_PROXY included; every request has a connect and a total
// time-out, and ends early at a stop request.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/curl_request.h"  // REQUEST_CANCELLED
#include "utils/error.h"

namespace vl::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How many redirects in a row a request follows. With none, a redirect response is the answer.
struct RedirectPolicy {
  long max_redirects = 10;
};

inline constexpr RedirectPolicy DEFAULT_REDIRECT_POLICY{10};

enum class BodyHandling {
  read,     // the answer carries the whole body, up to the request's max_body_bytes
  ignore,   // the request ends with the final response head; the body is never read
};

// No answer of a peer may grow the process without bound: a body that is read fails the request
// once it passes its limit. Requests that expect more or less say so.
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // POST only; none sends an empty body
  RedirectPolicy redirects = DEFAULT_REDIRECT_POLICY;
  BodyHandling body_handling = BodyHandling::read;
  std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;  // with BodyHandling::read
};

// Upper bounds of one request: until the connection stands, and for the whole exchange.
struct HttpTimeouts {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // of the final response, in arrival order (every Set-Cookie kept)
  std::string body;
};

// Sends the request and waits for the answer. Fails on an invalid URL or header value (nothing is
// sent then), on connection, TLS or transport failures, on too many redirects, on time-outs and,
// at once, on a body longer than max_body_bytes ("response body is larger than N bytes").
// A stop request ends every wait (resolving, connecting, sending, receiving) within about a
// second, with REQUEST_CANCELLED; a request whose stop is already requested sends nothing. Never
// looks at the status.
Result<HttpResponse> send_request(const HttpRequest& request, const HttpTimeouts& timeouts, std::stop_token stop);

// True when the text may stand in a header value: no CR, LF or NUL.
bool is_valid_header_value(std::string_view value);

}  // namespace vl::platform
