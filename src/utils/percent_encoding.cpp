#include "utils/percent_encoding.h"

#include <algorithm>
#include <new>

#include "utils/curl_owners.h"
#include "utils/text.h"

namespace vl {

namespace {

// libcurl escapes at most a few megabytes in one call; escaping works byte by byte, so longer
// texts go through in pieces.
constexpr std::size_t ESCAPE_PIECE = 1 << 20;

void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto piece = text.substr(0, ESCAPE_PIECE);
    // The handle argument is unused by libcurl's escaping.
    CurlText escaped(curl_easy_escape(nullptr, piece.data(), static_cast<int>(piece.size())));
    if (!escaped) throw std::bad_alloc();
    out += escaped.get();
    text.remove_prefix(piece.size());
  }
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string percent_encode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    const auto slash = std::min(text.find('/', start), text.size());
    append_escaped(out, text.substr(start, slash - start));
    if (slash == text.size()) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace vl
