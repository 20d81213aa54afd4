// The Set-Cookie reader on any header values (one per input line): a cookie it finds has a
// non-empty name without surrounding blanks, comes from UTF-8 text, holds no control character
// that a Cookie header could not carry back, and is the first such cookie.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/cookie.h"
#include "utils/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vl::platform::HeaderList headers;
  std::optional<std::string> first_session;
  while (true) {
    const auto end = input.find('\n');
    const auto line = input.substr(0, end);
    auto cookie = vl::parse_set_cookie(line);
    if (cookie) {
      if (cookie->name.empty() || cookie->name.front() == ' ' || cookie->name.back() == ' ' || !vl::is_valid_utf8(line) ||
          cookie->name.find(';') != std::string::npos || cookie->value.find(';') != std::string::npos)
        std::abort();
      for (const std::string* text : {&cookie->name, &cookie->value})
        for (const unsigned char c : *text)
          if (c < 0x20 || c == 0x7F) std::abort();
      if (!first_session && cookie->name == "session_id") first_session = cookie->value;
    }
    headers.emplace_back("Set-Cookie", std::string(line));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  if (vl::find_cookie(headers, "session_id") != first_session) std::abort();
  return 0;
}
