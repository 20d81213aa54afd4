#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "support/http_server.h"
#include "support/runner_client.h"

namespace vl::platform {
namespace {

using test::HttpServer;

using namespace std::chrono_literals;

constexpr HttpTimeouts QUICK{.connect = 2000ms, .total = 5000ms};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTest, AnswerCarriesStatusHeadersInOrderAndBody) {
  HttpServer server([](const test::HttpRequest&) {
    return test::HttpResponse{.status = 404,
                              .headers = {{"Set-Cookie", "a=1"}, {"X-Other", "x"}, {"Set-Cookie", "b=2"}},
                              .body = "not here"};
  });
  auto response = send_request({.url = server.base_url() + "/p?q=1"}, QUICK, {});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "not here");
  HeaderList set_cookies;
  for (const auto& header : response->headers)
    if (header.first == "Set-Cookie") set_cookies.push_back(header);
  EXPECT_EQ(set_cookies, (HeaderList{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
  EXPECT_EQ(server.requests().at(0).target, "/p?q=1");
}

TEST(HttpClientTest, RedirectPolicyDecidesWhetherTheRedirectIsTheAnswer) {
  HttpServer server([](const test::HttpRequest& request) {
    if (request.path == "/start")
      return test::HttpResponse{.status = 302, .headers = {{"Location", "/end"}, {"Set-Cookie", "hop=1"}}, .body = "moved"};
    return test::HttpResponse{.status = 200, .body = "end"};
  });
  auto stopped = send_request({.url = server.base_url() + "/start", .redirects = {0}}, QUICK, {});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(stopped->body, "moved");
  EXPECT_EQ(server.requests().size(), 1u);

  auto followed = send_request({.url = server.base_url() + "/start"}, QUICK, {});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "end");
  EXPECT_TRUE(followed->headers.empty() || followed->headers[0].first != "Set-Cookie") << "headers of the hop dropped";
}

// A hostile peer's endless body: a body that is read ends the request once past its limit; one
// that is not read is never received, and what curl drains unseen from a redirect it follows is
// bounded by the same limit.
TEST(HttpClientTest, BodiesAreReadUpToTheirLimitOrNotAtAll) {
  HttpServer server([](const test::HttpRequest& request) {
    if (request.path == "/exact") return test::HttpResponse{.body = std::string(1000, 'u')};
    if (request.path == "/moved")
      return test::HttpResponse{.status = 302, .headers = {{"Location", "/endless"}}, .endless_body = true};
    return test::HttpResponse{.status = 500, .endless_body = true};
  });
  constexpr HttpTimeouts PATIENT{.connect = 10s, .total = 60s};
  struct Case {
    std::string what;
    HttpRequest request;
    std::string outcome;  // "status N, M bytes", or the error
  };
  const std::vector<Case> cases{
      {"read, endless", {.url = server.base_url() + "/endless", .max_body_bytes = 1000},
       "response body is larger than 1000 bytes"},
      {"read, exactly the limit", {.url = server.base_url() + "/exact", .max_body_bytes = 1000}, "status 200, 1000 bytes"},
      {"read, one byte over the limit", {.url = server.base_url() + "/exact", .max_body_bytes = 999},
       "response body is larger than 999 bytes"},
      {"read, the default limit", {.url = server.base_url() + "/endless"},
       "response body is larger than " + std::to_string(DEFAULT_MAX_BODY_BYTES) + " bytes"},
      {"not read, endless", {.method = "POST", .url = server.base_url() + "/endless", .body_handling = BodyHandling::ignore},
       "status 500, 0 bytes"},
      // curl drains a followed redirect's body itself, to keep the connection: only the limit ends it.
      {"not read, a followed redirect's endless body",
       {.method = "POST", .url = server.base_url() + "/moved", .body_handling = BodyHandling::ignore},
       "response body is larger than " + std::to_string(DEFAULT_MAX_BODY_BYTES) + " bytes"},
  };
  for (const auto& c : cases) {
    auto response = send_request(c.request, PATIENT, {});
    EXPECT_EQ(response ? "status " + std::to_string(response->status) + ", " + std::to_string(response->body.size()) + " bytes"
                       : response.error().message,
              c.outcome)
        << c.what;
  }
}

// The answer's fields are those of the final head, each value whole as it came: a CR inside one
// stays (the cookie rules refuse it), a folded line joins with one space. An unread body ends
// the request at the final head, which libcurl's status and Location field tell from an interim
// head or a redirect that it follows.
TEST(HttpClientTest, TheFinalHeadIsReadAsItCame) {
  HttpServer server([](const test::HttpRequest& request) {
    if (request.path == "/interim")
      return test::HttpResponse{.raw = "HTTP/1.1 100 Continue\r\nX-Interim: i\r\n\r\n"
                                       "HTTP/1.1 201 Created\r\nX-A:  a \r\nX-Cr: a\rb\r\nX-Fold: one\r\n\t two \r\n"
                                       "   \r\nContent-Length: 2\r\n\r\nok"};
    if (request.path == "/moved") return test::HttpResponse{.status = 302, .headers = {{"Location", "/endless"}}};
    if (request.path == "/no-location") return test::HttpResponse{.status = 302, .body = "moved"};
    return test::HttpResponse{.status = 202, .headers = {{"X-End", "e"}}, .endless_body = true};
  });
  const HeaderList interim_fields{{"X-A", "a"}, {"X-Cr", "a\rb"}, {"X-Fold", "one two"}, {"Content-Length", "2"}};
  struct Case {
    std::string path;
    BodyHandling body_handling;
    long status;
    HeaderList fields;  // those named X-... and Content-Length
    std::string body;
  };
  const std::vector<Case> cases{
      {"/interim", BodyHandling::read, 201, interim_fields, "ok"},
      {"/interim", BodyHandling::ignore, 201, interim_fields, ""},
      {"/moved", BodyHandling::ignore, 202, {{"X-End", "e"}, {"Content-Length", "1099511627776"}}, ""},
      {"/no-location", BodyHandling::ignore, 302, {{"Content-Length", "5"}}, ""},
      {"/no-location", BodyHandling::read, 302, {{"Content-Length", "5"}}, "moved"},
  };
  for (const auto& c : cases) {
    const auto what = c.path + (c.body_handling == BodyHandling::read ? ", read" : ", not read");
    auto response = send_request({.url = server.base_url() + c.path, .body_handling = c.body_handling}, QUICK, {});
    ASSERT_TRUE(response) << what << ": " << response.error().message;
    EXPECT_EQ(response->status, c.status) << what;
    HeaderList fields;
    for (const auto& field : response->headers)
      if (field.first.starts_with("X-") || field.first == "Content-Length") fields.push_back(field);
    EXPECT_EQ(fields, c.fields) << what;
    EXPECT_EQ(response->body, c.body) << what;
  }
}

TEST(HttpClientTest, InvalidHeaderOrUrlFailsBeforeAnythingIsSent) {
  HttpServer server([](const test::HttpRequest&) { return test::HttpResponse{}; });
  for (const std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto response = send_request({.url = server.base_url() + "/", .headers = {{"Cookie", value}}}, QUICK, {});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "invalid HTTP header value");
  }
  EXPECT_FALSE(send_request({.url = server.base_url() + "/", .headers = {{"Bad Name", "v"}}}, QUICK, {}));
  EXPECT_FALSE(send_request({.url = "not a url"}, QUICK, {}));
  EXPECT_FALSE(send_request({.url = "file:///etc/passwd"}, QUICK, {}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, PostWithoutBodySendsNoContentTypeOfItsOwn) {
  HttpServer server([](const test::HttpRequest&) { return test::HttpResponse{}; });
  ASSERT_TRUE(send_request({.method = "POST", .url = server.base_url() + "/out"}, QUICK, {}));
  ASSERT_TRUE(send_request({.method = "POST",
                            .url = server.base_url() + "/in",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = std::string(5000, 'x')},
                           QUICK, {}));
  const auto requests = server.requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "");
  EXPECT_EQ(requests[0].header("Content-Length"), "0");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Expect"), "");
  EXPECT_EQ(requests[1].body.size(), 5000u);
}

TEST(HttpClientTest, TlsIsVerifiedAgainstTheSystemStoreOrSslCertFile) {
  test::ScratchDir scratch;
  const auto tls = test::make_test_certificate(scratch.path().string());
  HttpServer server([](const test::HttpRequest&) { return test::HttpResponse{.body = "secure"}; }, tls);
  {
    ScopedEnv env("SSL_CERT_FILE", std::nullopt);
    auto untrusted = send_request({.url = server.base_url() + "/"}, QUICK, {});
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;
  }
  ScopedEnv env("SSL_CERT_FILE", tls.cert_pem_path);
  auto trusted = send_request({.url = server.base_url() + "/"}, QUICK, {});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->body, "secure");
}

TEST(HttpClientTest, ProxyFromTheEnvironmentUnlessNoProxyNamesTheHost) {
  HttpServer proxy([](const test::HttpRequest&) { return test::HttpResponse{.body = "via proxy"}; });
  HttpServer direct([](const test::HttpRequest&) { return test::HttpResponse{.body = "direct"}; });
  ScopedEnv http_proxy("http_proxy", proxy.base_url());
  ScopedEnv no_proxy("NO_PROXY", "localhost");
  ScopedEnv lower_no_proxy("no_proxy", std::nullopt);

  auto proxied = send_request({.url = "http://service.invalid/api/user/me"}, QUICK, {});
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy");
  EXPECT_EQ(proxy.requests().at(0).target, "http://service.invalid/api/user/me");

  auto bypassed = send_request({.url = "http://localhost:" + std::to_string(direct.port()) + "/x"}, QUICK, {});
  ASSERT_TRUE(bypassed) << bypassed.error().message;
  EXPECT_EQ(bypassed->body, "direct");
}

// The launcher's end asks every task to stop; a request must not hold a task until its time-out.
TEST(HttpClientTest, AStopRequestEndsTheWaitOrSendsNothing) {
  HttpServer silent([](const test::HttpRequest&) { return test::HttpResponse{.never_answer = true}; });
  constexpr HttpTimeouts PATIENT{.connect = 60s, .total = 120s};

  std::stop_source stop;
  std::optional<Result<HttpResponse>> answer;
  const auto begin = std::chrono::steady_clock::now();
  std::jthread waiting(
      [&] { answer = send_request({.url = silent.base_url() + "/api/user/me"}, PATIENT, stop.get_token()); });
  for (int i = 0; i < 1000 && silent.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent.requests().size(), 1u) << "the request never arrived";
  stop.request_stop();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().message, REQUEST_CANCELLED);

  // Already stopped: nothing goes out.
  auto late = send_request({.method = "POST", .url = silent.base_url() + "/api/log/usage"}, PATIENT, stop.get_token());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, REQUEST_CANCELLED);
  EXPECT_EQ(silent.requests().size(), 1u);
}

}  // namespace
}  // namespace vl::platform
