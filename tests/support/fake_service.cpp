/*
 * Drives the fake web service, which runs under node, from C++. The constructor spawns the script
 * with the starting code, session id and demo user as arguments, keeps the child's standard input
 * open for as long as the service is needed, and reads the one JSON line it prints with its base
 * and control addresses. Every later setter or query is an HTTP request to the control address
 * made through control, which throws on any status but 200. Texts crossing that interface are
 * hex-encoded in both directions. The local copies of code and session id change only after the
 * service has accepted the change.
 */
#include "support/fake_service.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "support/loopback_request.h"
#include "utils/percent_encoding.h"

namespace vl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The time node gets to start and print its addresses; each control request gets 10,000 ms.
constexpr auto START_LIMIT = 20s;
constexpr long CONTROL_LIMIT_MS = 10'000;

// Query values: "+" is a blank, then percent escapes are decoded.
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return vl::percent_decode(spaced);
}

// Texts cross the control interface in hex, so that every byte arrives as it was.
std::string to_hex(std::string_view bytes) {
  // Example: byte 0xA7 (167) becomes 'a' from its high nibble (167 >> 4 = 10) and '7' from its low
  // nibble (167 & 15 = 7).
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// Expects lowercase digits as to_hex writes them; because of the at + 1 bound, an odd trailing
// digit is dropped.
std::string from_hex(std::string_view hex) {
  const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) out += static_cast<char>(value(hex[at]) << 4 | value(hex[at + 1]));
  return out;
}

json user_json(const User& user) {
  return {{"uniqueId", user.uniqueId},
          {"email", user.email},
          {"stripeCustomerId", user.stripeCustomerId},
          {"createdAt", user.createdAt},
          {"updatedAt", user.updatedAt}};
}

json response_json(const HttpResponse& response) {
  // after_chunk is a C++ callback that cannot be sent to another process, so a response carrying
  // one is refused with logic_error.
  if (response.after_chunk) throw std::logic_error("the fake service cannot call back into the test: no after_chunk");
  json headers = json::array();
  for (const auto& [name, value] : response.headers) headers.push_back({to_hex(name), to_hex(value)});
  json out{{"status", response.status},
           {"headers", headers},
           {"body", to_hex(response.body)},
           {"delayMs", response.delay.count()},
           {"neverAnswer", response.never_answer},
           {"omitContentLength", response.omit_content_length},
           {"chunkSize", response.chunk_size},
           {"chunkDelayMs", response.chunk_delay.count()},
           {"endlessBody", response.endless_body},
           {"repeatBody", response.repeat_body},
           {"chunked", response.chunked}};
  // These three fields are written only when set; all the others are always sent.
  if (response.cut_after) out["cutAfter"] = *response.cut_after;
  if (response.stated_length) out["statedLength"] = *response.stated_length;
  if (response.raw) out["raw"] = to_hex(*response.raw);
  return out;
}

// Reverses the service's hex records. at() throws on a missing field, so a malformed record makes
// requests() throw instead of yielding a partial request.
HttpRequest request_of(const json& record) {
  HttpRequest request{.method = from_hex(record.at("method").get<std::string>()),
                      .target = from_hex(record.at("target").get<std::string>()),
                      .path = from_hex(record.at("path").get<std::string>()),
                      .query = from_hex(record.at("query").get<std::string>()),
                      .headers = {},
                      .body = from_hex(record.at("body").get<std::string>())};
  for (const auto& pair : record.at("headers"))
    request.headers.emplace_back(from_hex(pair.at(0).get<std::string>()), from_hex(pair.at(1).get<std::string>()));
  return request;
}

// The script is looked up under TESTS_SOURCE_DIR.
std::string fake_service_script() { return (fs::path(TESTS_SOURCE_DIR) / "support/fake_service.mjs").string(); }

}  // namespace

// Follows the same first-match rule as FakeS3::query_param, always treating '+' as a blank:
// 'a=1&a=2' gives '1', and a bare 'a' gives an empty string.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

FakeService::FakeService(std::optional<TlsFiles> tls) {
  // code_ and session_id_ already hold their member initializers here, so the service starts with
  // the values that code() and session_id() report.
  std::vector<std::string> args{"node", fake_service_script(), "--code", code_, "--session-id", session_id_,
                                "--user", user_json(demo_user()).dump(), "--always-signed-in", "--sign-in-page", "script"};
  if (tls) args.insert(args.end(), {"--tls-cert", tls->cert_pem_path, "--tls-key", tls->key_pem_path});
  // Its standard input stays open while the service is needed: the service ends with it.
  process_.emplace(ChildOptions{.args = std::move(args), .log = scratch_ / "fake_service.log", .pipe_stdin = true, .pipe_stdout = true});
  // The first stdout line must be a JSON object with base and control. A timeout, an early exit or
  // garbage produces a non-object, because parse with exceptions off returns a discarded value.
  const auto line = process_->read_line(START_LIMIT);
  const json addresses = json::parse(line.value_or(""), nullptr, false);
  if (!addresses.is_object() || !addresses.contains("base") || !addresses.contains("control")) {
    // The child is stopped first, so it has ended before its log is read into the error.
    process_->stop();
    throw std::runtime_error("the fake web service did not start: " + process_->log_text());
  }
  base_url_ = addresses["base"].get<std::string>();
  control_url_ = addresses["control"].get<std::string>();
}

std::string FakeService::callback_url() const { return base_url() + std::string(CALLBACK_PATH); }
std::vector<std::string> FakeService::runner_args() const {
  return {"--service-base", base_url(), "--callback-url", callback_url()};
}

std::string FakeService::code() const {
  std::lock_guard lock(mutex_);
  return code_;
}
void FakeService::set_code(std::string code) {
  // The service is told first: if control throws, code_ keeps its old value and stays in step with
  // the service.
  control("PUT", "/state", json{{"code", code}}.dump());
  std::lock_guard lock(mutex_);
  code_ = std::move(code);
}
std::string FakeService::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}
void FakeService::set_session_id(std::string session_id) {
  control("PUT", "/state", json{{"sessionId", session_id}}.dump());
  std::lock_guard lock(mutex_);
  session_id_ = std::move(session_id);
}

User FakeService::demo_user() {
  return User{.uniqueId = "usr_01HV7Q3Z9K",
              .email = "demo.user@example.com",
              .stripeCustomerId = "cus_Demo1234",
              .createdAt = "2024-03-01T09:30:00.000Z",
              .updatedAt = "2024-05-12T17:05:42.000Z"};
}

void FakeService::answer(std::string path, HttpResponse response) {
  // The path is percent-encoded so that a path containing '?' or '&' reaches the service as a
  // single query value.
  control("PUT", "/answers?path=" + vl::percent_encode(path), response_json(response).dump());
}
void FakeService::restore(const std::string& path) { control("DELETE", "/answers?path=" + vl::percent_encode(path)); }

std::vector<HttpRequest> FakeService::requests() const {
  std::vector<HttpRequest> out;
  // Each call fetches the whole record list again; json::parse throws on a body that is not JSON.
  for (const auto& record : json::parse(control("GET", "/requests"))) out.push_back(request_of(record));
  return out;
}

std::vector<HttpRequest> FakeService::requests_to(std::string_view path) const {
  std::vector<HttpRequest> out;
  for (auto& request : requests())
    if (request.path == path) out.push_back(std::move(request));
  return out;
}

std::vector<json> FakeService::usage_logs() const {
  std::vector<json> out;
  for (const auto& request : requests_to(USAGE_PATH)) {
    auto body = json::parse(request.body, nullptr, false);
    // A body that does not parse is kept as a JSON string of its text, so the result has one entry
    // per request to the usage path.
    out.push_back(body.is_discarded() ? json(request.body) : body);
  }
  return out;
}

void FakeService::clear_requests() { control("DELETE", "/requests"); }

std::string FakeService::control(const std::string& method, const std::string& target, const std::string& body) const {
  const std::string what = "fake service control " + method + " " + target;
  LoopbackRequest request{.method = method,
                          .url = control_url_ + target,
                          .headers = {"Content-Type: application/json"},
                          .body = std::nullopt,
                          .limit_ms = CONTROL_LIMIT_MS};
  // An empty body is sent as no body at all, so GET and DELETE go out without one even though
  // every request carries the JSON content type.
  if (!body.empty()) request.body = body;
  LoopbackAnswer answer = send_loopback_request(request, what);
  if (answer.status != 200) throw std::runtime_error(what + " answered " + std::to_string(answer.status) + ": " + answer.body);
  return std::move(answer.body);
}

}  // namespace vl::test
