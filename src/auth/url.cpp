#include "auth/url.h"

#include "utils/curl_owners.h"

namespace vl {

Result<ParsedUrl> parse_url(const std::string& text, bool any_scheme) {
  CurlUrl url(curl_url());
  if (!url) return fail("out of memory");
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0);
      rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));

  char* raw = nullptr;
  if (auto rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  ParsedUrl parsed;
  parsed.serialised = CurlText(raw).get();
  raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_QUERY, &raw, 0) == CURLUE_OK) parsed.query = CurlText(raw).get();
  return parsed;
}

}  // namespace vl
