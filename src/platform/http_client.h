#pragma once
// The web service's HTTP client: one libcurl handle per request, dropped after it. TLS is always
// verified (the system trust store, or the PEM bundle named by SSL_CERT_FILE); proxies come from
// the standard environment variables, NO_PROXY included; every request has a connect and a total
// time-out.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/settings.h"
#include "utils/error.h"

namespace vl::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How many redirects in a row a request follows. With none, a redirect response is the answer.
struct RedirectPolicy {
  long max_redirects = 10;
};

inline constexpr RedirectPolicy DEFAULT_REDIRECT_POLICY{10};

enum class BodyHandling {
  read,     // the answer carries the whole body
  ignore,   // the request ends with the final response head; the body is never read
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // POST only; none sends an empty body
  RedirectPolicy redirects = DEFAULT_REDIRECT_POLICY;
  BodyHandling body_handling = BodyHandling::read;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // of the final response, in arrival order (every Set-Cookie kept)
  std::string body;
};

// Sends the request and waits for the answer. Fails on an invalid URL or header value (nothing is
// sent then), on connection, TLS or transport failures, on too many redirects and on time-outs.
// Never looks at the status.
Result<HttpResponse> send_request(const Settings& settings, const HttpRequest& request);

// True when the text may stand in a header value: no CR, LF or NUL.
bool is_valid_header_value(std::string_view value);

}  // namespace vl::platform
