#include "lib/app_data_dir.h"

namespace vl {

WriteOnce<std::filesystem::path> APP_DATA_DIR;

Result<std::filesystem::path> app_data_dir() {
  if (const auto* dir = APP_DATA_DIR.get()) return *dir;
  return fail("The data folder is not set");
}

}  // namespace vl
