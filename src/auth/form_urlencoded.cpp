#include "auth/form_urlencoded.h"

#include "utils/percent_encoding.h"
#include "utils/utf8.h"

namespace vl {

namespace {

std::string decode_component(std::string_view text) {
  std::string spaced(text);
  for (auto& c : spaced)
    if (c == '+') c = ' ';
  return utf8_with_replacement(percent_decode(spaced));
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

}  // namespace vl
