// The sign-in window's decision on any navigation URL: only a URL that begins with the callback
// counts, and a code is only ever taken from the callback's query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/auth_navigation.h"
#include "utils/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string callback = "https://launcher.vorlenix.com/auth-callback";
  const std::string tail(reinterpret_cast<const char*>(data), size);
  for (const std::string& url : {tail, callback + tail}) {
    auto navigation = vl::classify_auth_navigation(callback, url);
    if (!navigation.is_callback && navigation.code) std::abort();
    if (navigation.is_callback && url.find("auth-callback") == std::string::npos) std::abort();
    if (navigation.code && (!vl::is_valid_utf8(*navigation.code) || url.find('?') == std::string::npos)) std::abort();
  }
  return 0;
}
