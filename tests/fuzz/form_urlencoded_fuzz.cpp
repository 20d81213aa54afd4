// The form-urlencoded parser and the query-value encoder on any bytes: names and values always
// come out as valid UTF-8, and an encoded value reads back as the (UTF-8-repaired) original.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/form_urlencoded.h"
#include "utils/percent_encoding.h"
#include "utils/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : vl::parse_form_urlencoded(input))
    if (!vl::is_valid_utf8(name) || !vl::is_valid_utf8(value)) std::abort();

  const std::string encoded = vl::percent_encode(input);
  if (encoded.find_first_of("&=+# ") != std::string::npos) std::abort();
  const auto pairs = vl::parse_form_urlencoded("code=" + encoded);
  if (pairs.size() != 1 || pairs[0].first != "code" || pairs[0].second != vl::utf8_with_replacement(input)) std::abort();
  return 0;
}
