#include "app/launch.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "app/local_store.h"
#include "app/report_usage.h"
#include "platform/process.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

// The text after the last full stop, unless that full stop starts the name.
bool has_exe_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "exe") == 0;
}

Result<fs::path> find_executable(const fs::path& program_dir) {
  std::error_code ec;
  fs::directory_iterator entries(program_dir, ec);
  if (ec) return fail(ec.message());
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) return fail(ec.message());
    const auto path = program_dir / entries->path().filename();
    std::error_code kind_ec;
    if (!fs::is_regular_file(path, kind_ec)) continue;
    if (has_exe_extension(path.filename().string())) return path;
  }
  if (ec) return fail(ec.message());
  return fail("Failed to find executable");
}

}  // namespace

Result<void> start_application(const Settings& settings, const std::string& app_id, const ApplicationLocalMeta& meta,
                               platform::FolderLock held, std::stop_token stop) {
  auto app_dir = get_application_dir(app_id);
  if (!app_dir) return std::unexpected(app_dir.error());

  const auto program_dir = application_program_dir(*app_dir, meta.display_name);
  auto executable = find_executable(program_dir);
  if (!executable) return std::unexpected(executable.error());

  // Downloaded files carry no mode bits; the owner may run what the launcher starts.
  struct stat info {};
  if (::stat(executable->c_str(), &info) == 0 && (info.st_mode & S_IXUSR) == 0) {
    ::chmod(executable->c_str(), info.st_mode | S_IXUSR);
  }

  const auto assets_dir = application_assets_dir(*app_dir, meta.display_name);
  if (auto started = platform::start_detached_process(*executable, program_dir, {{ASSETS_PATH_VAR, assets_dir.string()}});
      !started) {
    return started;
  }
  held.release();
  report_usage(settings, app_id, "launch", std::move(stop));
  return {};
}

}  // namespace vl
