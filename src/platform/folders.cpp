#include "platform/folders.h"

#include <cstdlib>

namespace vl::platform {

Result<std::filesystem::path> local_app_data_dir() {
  auto absolute_from = [](const char* variable) -> std::filesystem::path {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return {};
    std::filesystem::path path(value);
    return path.is_absolute() ? path : std::filesystem::path{};
  };
  if (auto xdg = absolute_from("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  if (auto home = absolute_from("HOME"); !home.empty()) return home / ".local" / "share";
  return fail("the local application-data folder cannot be resolved");
}

}  // namespace vl::platform
