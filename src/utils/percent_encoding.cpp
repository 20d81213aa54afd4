#include "utils/percent_encoding.h"

#include <algorithm>
#include <new>

#include "utils/curl_owners.h"

namespace vl {

namespace {

// libcurl escapes at most a few megabytes in one call; escaping works byte by byte, so longer
// texts go through in pieces (unescaping too, see percent_decode).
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
  while (!text.empty()) {
    // libcurl takes an int length: long texts go through in pieces, each ending before a "%" among
    // its last two bytes so that no escape is cut. (Such a "%" is followed by another within two
    // bytes, so no escape before it can reach past it.)
    auto piece = text.substr(0, ESCAPE_PIECE);
    if (piece.size() < text.size()) {
      if (const auto percent = piece.substr(piece.size() - 2).find('%'); percent != std::string_view::npos) {
        piece = piece.substr(0, piece.size() - 2 + percent);
      }
    }
    int length = 0;
    // The handle argument is unused by libcurl's unescaping.
    CurlText decoded(curl_easy_unescape(nullptr, piece.data(), static_cast<int>(piece.size()), &length));
    if (!decoded) throw std::bad_alloc();
    out.append(decoded.get(), static_cast<std::size_t>(length));
    text.remove_prefix(piece.size());
  }
  return out;
}

}  // namespace vl
