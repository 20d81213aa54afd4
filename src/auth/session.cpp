#include "auth/session.h"

#include <nlohmann/json.hpp>

#include "auth/cookie.h"
#include "auth/form_urlencoded.h"
#include "lib/app_data_dir.h"
#include "platform/user_protection.h"
#include "usage/string_object_file.h"

namespace vl {

namespace {

constexpr const char* SESSION_FILE_NAME = "session.json";
constexpr const char* SESSION_MEMBER = "session_id";
// Only the user may read the file, even though its value is protected.
constexpr unsigned SESSION_FILE_MODE = 0600;

std::string session_file_bytes(const std::string& protected_text) {
  return "{\"session_id\":" + nlohmann::json(protected_text).dump() + "}";
}

}  // namespace

std::string exchange_url(const Settings& settings, std::string_view code) {
  return settings.service_base + "/api/auth/google/callback?code=" + percent_encode_unreserved(code) +
         "&redirect_uri=" + settings.callback_url;
}

void complete_sign_in(const Settings& settings, platform::AppHandle app, std::string code) {
  const platform::HttpRequest request{
      .method = "GET",
      .url = exchange_url(settings, code),
      .redirects = no_redirect_policy,
      .body_handling = platform::BodyHandling::ignore,
  };
  auto response = platform::send_request(settings, request);
  if (!response) return;

  auto session_id = find_cookie(response->headers, SESSION_MEMBER);
  if (!session_id) return;

  auto dir = app_data_dir();
  if (!dir) return;

  auto protected_text = platform::protect_for_user(*session_id);
  if (!protected_text) return;  // the id is never written in the clear

  if (!write_file_whole(*dir / SESSION_FILE_NAME, session_file_bytes(*protected_text), SESSION_FILE_MODE)) return;

  (void)app.emit(SIGNED_IN_EVENT, "null");
}

Result<std::string> read_session_id() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto object = read_string_object_file(*dir / SESSION_FILE_NAME);
  if (!object) return std::unexpected(object.error());
  auto found = object->find(SESSION_MEMBER);
  if (found == object->end()) return fail("session.json has no session_id");
  if (auto opened = platform::open_for_user(found->second)) return std::move(*opened);
  return std::move(found->second);
}

std::string session_cookie(const std::string& session_id) { return "session_id=" + session_id; }

}  // namespace vl
