// "usage.json" holding any bytes: get_usage_id answers the file's usage_id or an error, never
// rewrites an existing file and never crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/app_data_dir.h"
#include "usage/usage_log.h"
#include "utils/string_object_file.h"
#include "fuzz_data_dir.h"

namespace {

const std::filesystem::path& data_dir() { return fuzz_data_dir("vl-usage-fuzz"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto file = data_dir() / "usage.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  auto id = vl::get_usage_id();
  auto object = vl::parse_string_object(bytes);
  const bool expected = object && object->contains("usage_id") && size <= vl::STRING_OBJECT_FILE_LIMIT;
  if (id.has_value() != expected) std::abort();
  if (id && *id != object->at("usage_id")) std::abort();

  std::ifstream in(file, std::ios::binary);
  std::stringstream after;
  after << in.rdbuf();
  if (after.str() != bytes) std::abort();
  return 0;
}
