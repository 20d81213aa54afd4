// The remote metadata reader on any bytes: an error or a record, never a crash, a hang, a leak or
// unbounded recursion. A record it accepts must also make a value tree that writes as valid
// UTF-8 (the strict dump throws, and so aborts, otherwise).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/record_reader.h"
#include "app/record_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto meta = vl::parse_application_meta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (meta) (void)vl::application_meta_to_value(*meta).dump();
  return 0;
}
