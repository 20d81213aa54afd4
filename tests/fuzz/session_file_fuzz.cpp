// "session.json" holding any bytes: read_session_id answers a session id or an error, never
// crashes. No Secret Service is reachable, so a stored value comes back unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "auth/session_file.h"
#include "lib/app_data_dir.h"
#include "usage/string_object_file.h"

namespace {

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vl-fuzz-bus", 1);
    auto path = std::filesystem::temp_directory_path() / ("vl-session-fuzz-" + std::to_string(::getpid()));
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
  std::ofstream(data_dir() / "session.json", std::ios::binary | std::ios::trunc) << bytes;

  auto id = vl::read_session_id();
  auto object = vl::parse_string_object(bytes);
  const bool expected = object && object->contains("session_id");
  if (id.has_value() != expected) std::abort();
  if (id && *id != object->at("session_id")) std::abort();
  return 0;
}
