// "session.json" holding any bytes: read_session_id answers a session id or an error, never
// crashes. No Secret Service is reachable, so a stored value comes back unchanged. Only a text
// without a NUL can be accepted.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "auth/session_file.h"
#include "core/app_data_dir.h"
#include "utils/string_object_file.h"
#include "fuzz_data_dir.h"

namespace {

// No Secret Service: stored values are taken as they stand.
const std::filesystem::path& data_dir() {
  static const bool no_bus = ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vl-fuzz-bus", 1) == 0;
  (void)no_bus;
  return fuzz_data_dir("vl-session-fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::ofstream(data_dir() / "session.json", std::ios::binary | std::ios::trunc) << bytes;

  auto id = vl::read_session_id({});
  auto object = vl::parse_string_object(bytes);
  const bool expected = object && object->contains("session_id") && size <= vl::STRING_OBJECT_FILE_LIMIT;
  if (id.has_value() != expected) std::abort();
  if (id && *id != object->at("session_id")) std::abort();
  if (object && bytes.find('\0') != std::string::npos) std::abort();
  return 0;
}
