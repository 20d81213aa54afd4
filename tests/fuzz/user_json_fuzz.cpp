// The User reader on any bytes: an error or a record, never a crash. A record it accepts comes
// from input without a NUL (no JSON text holds one), and survives the value-tree writer: written
// and read again, it is the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/user.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto user = vl::read_user_json(input);
  if (!user) return 0;
  if (input.find('\0') != std::string_view::npos) std::abort();
  auto again = vl::read_user_json(vl::user_to_json_value(*user).dump());
  if (!again || *again != *user) std::abort();
  return 0;
}
