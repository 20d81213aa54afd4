#include "lib/setup_hook.h"

#include <system_error>

#include "core/app_data_dir.h"
#include "platform/folders.h"

namespace vl {

Result<void> setup_hook(const Settings& settings) {
  auto base = platform::local_app_data_dir();
  if (!base) return std::unexpected(base.error());
  const auto dir = *base / settings.bundle_identifier;

  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    ec.clear();
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  if (!APP_DATA_DIR.set(dir)) return fail("APP_DATA_DIR is already set");
  return {};
}

}  // namespace vl
