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

#include "lib/app_data_dir.h"
#include "usage/string_object_file.h"
#include "usage/usage_log.h"

namespace {

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("vl-usage-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    vl::APP_DATA_DIR.set(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*vl::APP_DATA_DIR.get(), ignored);
    });
    return path;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto file = data_dir() / "usage.json";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  auto id = vl::get_usage_id();
  auto object = vl::parse_string_object(bytes);
  const bool expected = object && object->contains("usage_id");
  if (id.has_value() != expected) std::abort();
  if (id && *id != object->at("usage_id")) std::abort();

  std::ifstream in(file, std::ios::binary);
  std::stringstream after;
  after << in.rdbuf();
  if (after.str() != bytes) std::abort();
  return 0;
}
