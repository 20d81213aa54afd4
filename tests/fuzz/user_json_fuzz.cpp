// The User reader on any bytes: an error or a record, never a crash. A record it accepts survives
// the value-tree writer: written and read again, it is the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/user.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto user = vl::read_user_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!user) return 0;
  auto again = vl::read_user_json(vl::user_to_json_value(*user).dump());
  if (!again || *again != *user) std::abort();
  return 0;
}
