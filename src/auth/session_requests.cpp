#include "auth/session_requests.h"

#include "auth/session_file.h"
#include "platform/http_client.h"

namespace vl {

namespace {

constexpr const char* USER_PATH = "/api/user/me";
constexpr const char* SIGN_OUT_PATH = "/api/auth/signout";
// The user answer is a few hundred bytes; this leaves room for members the service may add,
// while an endless answer ends the query at once instead of growing the process.
constexpr std::size_t USER_ANSWER_LIMIT = 64 * 1024;

// A request to the service with the stored session in its cookie.
Result<platform::HttpRequest> session_request(const Settings& settings, std::string method, const char* path,
                                              platform::BodyHandling body_handling, std::stop_token stop) {
  auto session_id = read_session_id(std::move(stop));
  if (!session_id) return std::unexpected(session_id.error());
  return platform::HttpRequest{
      .method = std::move(method),
      .url = settings.service_base + path,
      .headers = {{"Cookie", session_cookie(*session_id)}},
      .body = std::nullopt,
      .redirects = no_redirect_policy,
      .body_handling = body_handling,
  };
}

}  // namespace

std::string session_cookie(const std::string& session_id) { return "session_id=" + session_id; }

Result<User> query_signed_in_user(const Settings& settings, std::stop_token stop) {
  auto request = session_request(settings, "GET", USER_PATH, platform::BodyHandling::read, stop);
  if (!request) return std::unexpected(request.error());
  request->max_body_bytes = USER_ANSWER_LIMIT;
  auto response = platform::send_request(*request, service_timeouts(settings), std::move(stop));
  if (!response) return std::unexpected(response.error());
  return read_user_json(response->body);
}

Result<void> sign_out_session(const Settings& settings, std::stop_token stop) {
  auto request = session_request(settings, "POST", SIGN_OUT_PATH, platform::BodyHandling::ignore, stop);
  if (!request) return std::unexpected(request.error());
  auto response = platform::send_request(*request, service_timeouts(settings), std::move(stop));
  if (!response) return std::unexpected(response.error());
  return delete_session_file();
}

}  // namespace vl
