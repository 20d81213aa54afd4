#include "support/fake_service.h"

#include <algorithm>

#include "utils/percent_encoding.h"

namespace vl::test {

namespace {

// Query values: "+" is a blank, then percent escapes are decoded.
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return vl::percent_decode(spaced);
}

HttpResponse json_answer(int status, const nlohmann::json& body) {
  return HttpResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

HttpResponse html_answer(std::string body) {
  return HttpResponse{.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = std::move(body)};
}

std::string sign_in_page(const std::string& code) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>"
         "<p id=\"status\">Signing in&hellip;</p><script>"
         "const callback = new URLSearchParams(location.search).get('callback_uri');"
         "location.href = callback + '?code=' + encodeURIComponent(" +
         nlohmann::json(code).dump() +
         ");"
         "</script></body></html>";
}

}  // namespace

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

FakeService::FakeService(std::optional<TlsFiles> tls)
    : server_([this](const HttpRequest& request) { return handle(request); }, std::move(tls)) {}

std::string FakeService::base_url() const { return server_.base_url(); }
std::string FakeService::callback_url() const { return base_url() + std::string(CALLBACK_PATH); }
std::vector<std::string> FakeService::runner_args() const {
  return {"--service-base", base_url(), "--callback-url", callback_url()};
}

std::string FakeService::code() const {
  std::lock_guard lock(mutex_);
  return code_;
}
void FakeService::set_code(std::string code) {
  std::lock_guard lock(mutex_);
  code_ = std::move(code);
}
std::string FakeService::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}
void FakeService::set_session_id(std::string session_id) {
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
  answer(std::move(path), Route([response](const HttpRequest&) { return response; }));
}
void FakeService::answer(std::string path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(route);
}
void FakeService::restore(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_.erase(path);
}

std::vector<HttpRequest> FakeService::requests() const { return server_.requests(); }

std::vector<HttpRequest> FakeService::requests_to(std::string_view path) const {
  std::vector<HttpRequest> out;
  for (auto& request : server_.requests())
    if (request.path == path) out.push_back(std::move(request));
  return out;
}

std::vector<nlohmann::json> FakeService::usage_logs() const {
  std::vector<nlohmann::json> out;
  for (const auto& request : requests_to(USAGE_PATH)) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    out.push_back(body.is_discarded() ? nlohmann::json(request.body) : body);
  }
  return out;
}

void FakeService::clear_requests() { server_.clear_requests(); }

HttpResponse FakeService::handle(const HttpRequest& request) {
  Route route;
  {
    std::lock_guard lock(mutex_);
    if (auto found = routes_.find(request.path); found != routes_.end()) route = found->second;
  }
  return route ? route(request) : default_answer(request);
}

HttpResponse FakeService::default_answer(const HttpRequest& request) {
  const std::string code = this->code();
  const std::string session_id = this->session_id();

  if (request.path == GENERATE_PATH && request.method == "GET")
    return HttpResponse{.status = 302, .headers = {{"Location", std::string(SIGN_IN_PAGE_PATH) + "?" + request.query}}};
  if (request.path == SIGN_IN_PAGE_PATH && request.method == "GET") return html_answer(sign_in_page(code));
  if (request.path == EXCHANGE_PATH && request.method == "GET") {
    if (query_value(request.query, "code") != code) return json_answer(401, {{"error", "invalid code"}});
    return HttpResponse{.status = 302,
                        .headers = {{"Location", query_value(request.query, "redirect_uri").value_or("/")},
                                    {"Set-Cookie", "session_id=" + session_id + "; Path=/; HttpOnly; SameSite=Lax"}}};
  }
  if (request.path == USER_PATH && request.method == "GET") {
    if (request.header("Cookie") != "session_id=" + session_id) return json_answer(401, {{"error", "unauthorized"}});
    const User user = demo_user();
    return json_answer(200, {{"uniqueId", user.uniqueId},
                             {"email", user.email},
                             {"stripeCustomerId", user.stripeCustomerId},
                             {"createdAt", user.createdAt},
                             {"updatedAt", user.updatedAt}});
  }
  if (request.path == SIGN_OUT_PATH && request.method == "POST")
    return HttpResponse{.status = 200, .headers = {{"Set-Cookie", "session_id=; Path=/; Max-Age=0"}}};
  if (request.path == USAGE_PATH && request.method == "POST") return json_answer(200, {{"ok", true}});
  if (request.path == CALLBACK_PATH && request.method == "GET") return html_answer("<!doctype html><p>Signed in.</p>");
  return json_answer(404, {{"error", "not found"}});
}

}  // namespace vl::test
