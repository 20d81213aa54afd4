#include "auth/sign_in_window.h"

#include <curl/curl.h>

#include <system_error>
#include <thread>

#include "auth/form_urlencoded.h"
#include "auth/session.h"

namespace vl {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// A URL as the parser writes it back, with its query (empty when it has none).
struct ParsedUrl {
  std::string serialised;
  std::string query;
};

Result<ParsedUrl> parse_url(const std::string& text, unsigned int flags) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return fail("out of memory");
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  char* raw = nullptr;
  if (auto rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  ParsedUrl parsed{.serialised = CurlText(raw).get()};
  raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_QUERY, &raw, 0) == CURLUE_OK) parsed.query = CurlText(raw).get();
  return parsed;
}

std::optional<std::string> first_code(const std::string& query) {
  for (auto& [name, value] : parse_form_urlencoded(query))
    if (name == "code") return std::move(value);
  return std::nullopt;
}

}  // namespace

bool on_auth_navigation(const AuthNavigationCaptures& captures, const std::string& url) {
  // A text that is no URL cannot be the callback.
  auto parsed = parse_url(url, CURLU_NON_SUPPORT_SCHEME);
  if (!parsed || !parsed->serialised.starts_with(captures.settings->callback_url)) return true;

  auto code = first_code(parsed->query);
  if (!code) return false;

  std::lock_guard lock(captures.auth_window_slot->mutex);
  if (captures.auth_window_slot->window) captures.auth_window_slot->window->close();
  try {
    std::thread(complete_sign_in, *captures.settings, captures.app, std::move(*code)).detach();
  } catch (const std::system_error&) {
    // No thread could be started: the sign-in ends here, as any failure of the exchange does.
  }
  return false;
}

Result<void> open_sign_in_window(const Settings& settings, const platform::AppHandle& app) {
  auto slot = std::make_shared<AuthWindowSlot>();
  auto page = parse_url(settings.service_base + "/api/auth/google/generate?callback_uri=" + settings.callback_url, 0);
  if (!page) return std::unexpected(page.error());

  AuthNavigationCaptures captures{.app = app, .settings = std::make_shared<const Settings>(settings), .auth_window_slot = slot};
  auto window = app.build_window(platform::WindowConfig{
      .label = AUTH_WINDOW_LABEL,
      .title = "Vorlenix Launcher",
      .url = page->serialised,
      .external = true,
      .width = 400,
      .height = 600,
      .on_navigation = [captures](const std::string& url) { return on_auth_navigation(captures, url); },
  });
  if (!window) return fail("failed to build auth window");

  std::lock_guard lock(slot->mutex);
  slot->window = std::move(*window);
  return {};
}

}  // namespace vl
