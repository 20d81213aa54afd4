#include "auth/auth_navigation.h"

#include "auth/form_urlencoded.h"
#include "auth/url.h"

namespace vl {

namespace {

// Later pairs named "code" do not count; names are compared after decoding.
std::optional<std::string> first_code(const std::string& query) {
  for (auto& [name, value] : parse_form_urlencoded(query))
    if (name == "code") return std::move(value);
  return std::nullopt;
}

}  // namespace

AuthNavigation classify_auth_navigation(const std::string& callback_url, const std::string& url) {
  auto parsed = parse_url(url, true);
  if (!parsed || !parsed->serialised.starts_with(callback_url)) return {};
  return {.is_callback = true, .code = first_code(parsed->query)};
}

}  // namespace vl
