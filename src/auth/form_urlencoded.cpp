#include "auth/form_urlencoded.h"

#include "auth/utf8.h"
#include "utils/percent_decode.h"

namespace vl {

namespace {

std::string decode_component(std::string_view text) {
  std::string spaced(text);
  for (auto& c : spaced)
    if (c == '+') c = ' ';
  return utf8_with_replacement(percent_decode(spaced));
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs pairs;
  while (true) {
    const auto amp = input.find('&');
    const auto piece = input.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      pairs.emplace_back(decode_component(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    input.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string percent_encode_unreserved(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace vl
