#include "core/app_data_dir.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace vl {

WriteOnce<std::filesystem::path> APP_DATA_DIR;

Result<std::filesystem::path> app_data_dir() {
  if (const auto* dir = APP_DATA_DIR.get()) return *dir;
  return fail("The data folder is not set");
}

Result<UniqueFd> open_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd fd(::open(dir->c_str(), FLAGS));
  if (!fd && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return fail(ec.message());
    fd.reset(::open(dir->c_str(), FLAGS));
  }
  if (!fd) return fail(system_error_text(errno));
  return fd;
}

}  // namespace vl
