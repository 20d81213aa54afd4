#include "app/launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "app/local_store.h"
#include "app/report_usage.h"
#include "platform/process.h"
#include "utils/open_beneath.h"
#include "utils/unique_fd.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The text after the last full stop, unless that full stop starts the name.
bool has_exe_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "exe") == 0;
}

// The name of the first entry of the open program folder that is a regular file (links followed
// for the test, as for every kind test of the store) with the extension "exe".
Result<std::string> find_executable(int program_folder) {
  UniqueFd listed(::fcntl(program_folder, F_DUPFD_CLOEXEC, 0));
  if (!listed) return fail(system_error_text(errno));
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listed.get()));
  if (!dir) return fail(system_error_text(errno));
  listed.release();  // the stream closes it now
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(system_error_text(errno));
      return fail("Failed to find executable");
    }
    const std::string name = entry->d_name;
    struct stat info {};
    if (name == "." || name == ".." || ::fstatat(program_folder, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode))
      continue;
    if (has_exe_extension(name)) return name;
  }
}

// Downloaded files carry no mode bits; the owner may run what the launcher starts. The mode is
// changed on the file in the program folder itself: a link there fails instead of lending its
// target the bit, and the start below refuses a link at the name too.
Result<void> let_owner_run(int program_folder, const std::string& name) {
  UniqueFd file(::openat(program_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return fail(system_error_text(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("Not a regular file");
  if ((info.st_mode & S_IXUSR) == 0 && ::fchmod(file.get(), (info.st_mode & 07777) | S_IXUSR) != 0)
    return fail(system_error_text(errno));
  return {};
}

}  // namespace

Result<void> start_application(const Settings& settings, const std::string& app_id, const ApplicationLocalMeta& meta,
                               platform::FolderLock held, std::stop_token stop) {
  auto app_dir = get_application_dir(app_id);
  if (!app_dir) return std::unexpected(app_dir.error());

  // The program folder is reached from the data folder without following a link: what starts is
  // what lies below the data folder.
  const auto program_dir = application_program_dir(*app_dir, meta.display_name);
  auto app_folder = open_application_folder(app_id, false);
  if (!app_folder) return std::unexpected(app_folder.error());
  auto program_folder = open_folder_beneath(app_folder->get(), program_dir.filename(), false);
  if (!program_folder) return std::unexpected(program_folder.error());

  auto executable = find_executable(program_folder->get());
  if (!executable) return std::unexpected(executable.error());
  if (auto runnable = let_owner_run(program_folder->get(), *executable); !runnable) return runnable;

  const auto assets_dir = application_assets_dir(*app_dir, meta.display_name);
  if (auto started = platform::start_detached_process_in(program_folder->get(), *executable, program_dir / *executable,
                                                         {{ASSETS_PATH_VAR, assets_dir.string()}});
      !started) {
    return started;
  }
  held.release();
  report_usage(settings, app_id, "launch", std::move(stop));
  return {};
}

}  // namespace vl
