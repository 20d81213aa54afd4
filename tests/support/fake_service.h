#pragma once
// A handle on the tests' fake of the maker's web service (support/fake_service.mjs, which the
// end-to-end tests and the demo use too), run as a child process on 127.0.0.1 (HTTP, or HTTPS
// with a test certificate). The service records every request and answers each path by its
// default route unless a test has set an answer of its own for that path; this handle sets
// answers and reads the records through the service's loopback control address.
//
// Default routes (see fake_service.mjs for the whole list):
//   GET  /api/auth/google/generate?callback_uri=U  302 to /signin?callback_uri=U
//   GET  /signin                                   the sign-in page: its script navigates to
//                                                  U + "?code=" + code()
//   GET  /api/auth/google/callback?code=C&...      C == code(): 302 to the redirect_uri with
//                                                  "Set-Cookie: session_id=<session_id()>; ...";
//                                                  another code: 401, no cookie
//   GET  /api/user/me                              "Cookie: session_id=<session_id()>": 200 with
//                                                  demo_user() as JSON; otherwise 401
//   POST /api/auth/signout                         200, clears the cookie
//   POST /api/log/usage                            200
//   GET  /auth-callback                            200 (a launcher never loads it)
//   anything else                                  404
//
// A hostile service is this one with hostile answers set through answer(): an endless body (a
// terabyte stated, sent until the client goes), an answer that never comes, a body cut short,
// control characters in a Set-Cookie header, a redirect with any of these.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/user.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/runner_client.h"

namespace vl::test {

class FakeService {
 public:
  static constexpr std::string_view GENERATE_PATH = "/api/auth/google/generate";
  static constexpr std::string_view SIGN_IN_PAGE_PATH = "/signin";
  static constexpr std::string_view EXCHANGE_PATH = "/api/auth/google/callback";
  static constexpr std::string_view USER_PATH = "/api/user/me";
  static constexpr std::string_view SIGN_OUT_PATH = "/api/auth/signout";
  static constexpr std::string_view USAGE_PATH = "/api/log/usage";
  static constexpr std::string_view CALLBACK_PATH = "/auth-callback";

  // Plain HTTP; with tls, HTTPS for "localhost" (pass SSL_CERT_FILE = tls.cert_pem_path to the
  // runner so that it trusts the certificate). Throws std::runtime_error when it cannot start.
  explicit FakeService(std::optional<TlsFiles> tls = std::nullopt);
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string base_url() const { return base_url_; }  // for --service-base
  std::string callback_url() const;  // base_url() + "/auth-callback", for --callback-url
  // {"--service-base", base_url(), "--callback-url", callback_url()}
  std::vector<std::string> runner_args() const;

  // The code the sign-in page hands out and the exchange accepts ("demo-code" at first).
  std::string code() const;
  void set_code(std::string code);
  // The session_id cookie value the exchange sets and the user query accepts.
  std::string session_id() const;
  void set_session_id(std::string session_id);
  static User demo_user();

  // Answers every request to `path` (compared without the query) with this response until
  // restore(path). The response crosses to the service's process: after_chunk cannot be set.
  void answer(std::string path, HttpResponse response);
  void restore(const std::string& path);

  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests_to(std::string_view path) const;
  // The JSON bodies of the POSTs to /api/log/usage, in arrival order (a body that is not JSON
  // appears as a string holding its text).
  std::vector<nlohmann::json> usage_logs() const;
  void clear_requests();

 private:
  // A request to the control address; throws unless it answers 200.
  std::string control(const std::string& method, const std::string& target, const std::string& body = {}) const;

  mutable std::mutex mutex_;
  std::string code_ = "demo-code";
  std::string session_id_ = "demo-session-7f3a91";
  ScratchDir scratch_;
  std::optional<ChildProcess> process_;
  std::string base_url_;
  std::string control_url_;
};

// The value of the first query pair named `name`, percent-decoded with "+" as a blank.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

}  // namespace vl::test
