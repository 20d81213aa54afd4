#include "app/local_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

#include "app/record_reader.h"
#include "core/app_data_dir.h"
#include "utils/open_beneath.h"
#include "utils/relative_path.h"
#include "utils/run_on_threads.h"
#include "utils/sha256.h"
#include "utils/unique_fd.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

constexpr int REMOVAL_PASSES = 10;
constexpr const char* APPLICATIONS_FOLDER = "applications";
constexpr const char* LOCKS_FOLDER = ".locks";

// The integrity check reads and hashes the listed files on this many threads at once (the
// caller's among them) where there are as many files: hashing is what a large install costs
// before every launch, and one file's digest can only use one core.
constexpr std::size_t MAX_CHECK_THREADS = 8;

std::size_t check_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_CHECK_THREADS);
}

std::unexpected<Error> not_installed() { return fail(std::string(APPLICATION_NOT_INSTALLED)); }

bool has_folder_breaking_character(std::string_view name) {
  // A NUL would cut the name short at the system call and address another file.
  return name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

// Both paths canonical: whether `inner` is `outer` or lies below it.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outer_end == outer.end();
}

// Opens "meta.json" for reading only when it is a regular file: a folder of that name fails,
// and a pipe cannot hold the caller.
std::FILE* open_local_meta(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return nullptr;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::fcntl(fd.get(), F_SETFL, O_RDONLY) != 0)
    return nullptr;
  std::FILE* file = ::fdopen(fd.get(), "rb");
  if (file) fd.release();  // the stream closes it now
  return file;
}

// One entry of `files`: read only when it resolves, links followed, inside the program folder.
bool installed_file_matches(const fs::path& program_dir, const fs::path& real_program_dir,
                            const ApplicationFile& entry, std::stop_token stop) {
  if (!stays_inside_folder(entry.path)) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(program_dir / entry.path, ec);
  if (ec || !lies_within(real, real_program_dir)) return false;
  const auto digest = sha256_of_file(real, std::move(stop));
  return digest && *digest == entry.sha256;
}

}  // namespace

bool is_plain_path_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && !has_folder_breaking_character(id);
}

bool is_valid_display_name(std::string_view display_name) { return !has_folder_breaking_character(display_name); }

Result<fs::path> get_application_dir(const std::string& app_id) {
  if (!is_plain_path_component(app_id)) return not_installed();
  auto data_dir = app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return *data_dir / ("applications/" + app_id);
}

fs::path application_program_dir(const fs::path& app_dir, std::string_view display_name) {
  return app_dir / (std::string(display_name) + ".app");
}

fs::path application_assets_dir(const fs::path& app_dir, std::string_view display_name) {
  return app_dir / (std::string(display_name) + ".assets");
}

bool application_folder_exists(const std::string& app_id) {
  const auto app_dir = get_application_dir(app_id);
  std::error_code ec;
  return app_dir && fs::is_directory(*app_dir, ec);
}

bool is_application_installed(const std::string& app_id) {
  const auto app_dir = get_application_dir(app_id);
  if (!app_dir) return false;
  std::error_code ec;
  return fs::exists(fs::status(*app_dir / LOCAL_META_FILE_NAME, ec));
}

Result<ApplicationLocalMeta> read_local_meta(const std::string& app_id) {
  const auto app_dir = get_application_dir(app_id);
  if (!app_dir) return not_installed();
  std::error_code ec;
  if (!fs::is_directory(*app_dir, ec)) return not_installed();
  const fs::path meta_path = *app_dir / LOCAL_META_FILE_NAME;
  if (!fs::exists(fs::status(meta_path, ec))) return not_installed();
  std::FILE* file = open_local_meta(meta_path);
  if (!file) return not_installed();
  auto meta = parse_application_local_meta_stream(file);
  if (!meta || !is_valid_display_name(meta->display_name)) return not_installed();
  return meta;
}

bool verify_installed_files(const std::string& app_id, const std::string& version, std::stop_token stop) {
  const auto meta = read_local_meta(app_id);
  if (!meta || meta->version != version) return false;
  return installed_files_match(app_id, *meta, std::move(stop));
}

bool installed_files_match(const std::string& app_id, const ApplicationLocalMeta& meta, std::stop_token stop) {
  const auto app_dir = get_application_dir(app_id);
  if (!app_dir || !is_valid_display_name(meta.display_name)) return false;
  const fs::path program_dir = application_program_dir(*app_dir, meta.display_name);

  // The program folder itself must not lead out of the application folder either.
  std::error_code app_ec, program_ec;
  const fs::path real_app_dir = fs::canonical(*app_dir, app_ec);
  const fs::path real_program_dir = fs::canonical(program_dir, program_ec);
  const bool program_dir_sound = !app_ec && !program_ec && lies_within(real_program_dir, real_app_dir);

  if (!program_dir_sound) return meta.files.empty();

  // The largest files first, so that none starts last and keeps one thread busy after the others.
  std::vector<std::size_t> order(meta.files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, std::greater{}, [&](std::size_t i) { return meta.files[i].size; });
  std::atomic<bool> all_match{true};
  // Every entry is checked, also after a failed one; a stop ends the check as a mismatch.
  run_on_threads(
      order.size(), check_threads(),
      [&](std::size_t taken) {
        if (!installed_file_matches(program_dir, real_program_dir, meta.files[order[taken]], stop)) all_match = false;
      },
      stop);
  return all_match && !stop.stop_requested();
}

Result<UniqueFd> open_application_folder(const std::string& app_id, bool create_missing) {
  if (!is_plain_path_component(app_id)) return not_installed();
  auto data = open_app_data_dir();
  if (!data) return std::unexpected(data.error());
  return open_folder_beneath(data->get(), fs::path(APPLICATIONS_FOLDER) / app_id, create_missing);
}

Result<void> remove_application(const std::string& app_id) {
  const auto app_dir = get_application_dir(app_id);
  if (!app_dir) return std::unexpected(app_dir.error());
  std::error_code ec;
  if (!fs::is_directory(*app_dir, ec)) return not_installed();
  // Reached from the data folder's descriptor: a link at "applications" fails the removal
  // instead of leading it elsewhere, and one at the application folder is removed itself.
  auto data = open_app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto applications = open_folder_beneath(data->get(), APPLICATIONS_FOLDER, false);
  if (!applications) return std::unexpected(applications.error());
  // "meta.json" goes first: a removal that fails part-way then leaves an application that counts
  // as not installed, never one recorded installed without its files. Only inside a real folder:
  // through an application folder that is a link it would be someone else's file.
  const std::string meta_name(LOCAL_META_FILE_NAME);
  if (auto folder = open_folder_beneath(applications->get(), app_id, false);
      folder && ::unlinkat(folder->get(), meta_name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
    return fail(system_error_text(errno));
  }
  // A folder that is not empty after its entries went was written to meanwhile (by a started
  // application of its own): another pass removes what came.
  Result<void> removed;
  for (int pass = 0; pass < REMOVAL_PASSES; ++pass) {
    removed = remove_beneath(applications->get(), app_id);
    if (removed || removed.error().message != system_error_text(ENOTEMPTY)) break;
  }
  return removed;
}

// Why a lock per application. Install, update and uninstall change an application folder in
// many steps, and a launch checks the files and then starts one of them. Any of them can come at
// once from two windows, from two launcher processes on one data folder, or straight through the
// command bridge, so the front end's busy state guards nothing. Operations on one application are
// serialised: writes that could not reach a later generation of the folder would still let two
// installs of one generation overwrite each other's files under a "meta.json" that one of them
// committed. Operations on different applications never wait for each other.
// - The lock is the kernel's flock on a lock file of the application's own, ".locks/<id>" in the
//   data folder: beside "applications", not in it, so it never counts as an application (the
//   catalogue and is_installed look below "applications" only) and no application id can name
//   it. It is reached like everything else below the data folder, never through a link, and it
//   dies with its holder, so a launcher that crashed or was killed cannot leave it held. Lock
//   files stay: removing one while another process waits on it would give two holders.
// - Changing operations hold it exclusively. A launch holds it shared for its check and its start:
//   it waits for an install in progress and then starts what that install left, instead of
//   failing on half-written files; launches never wait for each other.
// - An update removes the folder of its appId and installs into that of the metadata's own id,
//   which may differ: it holds both, taken in the order of their ids, so two updates never wait
//   on each other in a circle.
// - Only disk work is done under it: the metadata request comes before, the usage report after.
//   So a wait lasts as long as the operation ahead of it, whose network waits the object-store
//   client bounds, and a stop request (the launcher ending) ends it.
// Reading "meta.json" alone (is_installed, the local metadata, the update check) takes no lock:
// the file appears whole or not at all.
Result<platform::FolderLock> lock_applications(std::vector<std::string> app_ids, platform::LockMode mode,
                                               std::stop_token stop) {
  std::ranges::sort(app_ids);
  const auto [repeated, end] = std::ranges::unique(app_ids);
  app_ids.erase(repeated, end);
  // An id that names no folder has nothing to guard: the operation fails on it by itself.
  std::erase_if(app_ids, [](const std::string& id) { return !is_plain_path_component(id); });
  auto data = open_app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto locks = open_folder_beneath(data->get(), LOCKS_FOLDER, true);
  if (!locks) return std::unexpected(locks.error());
  platform::FolderLock held;
  for (const auto& id : app_ids) {
    auto one = platform::lock_file_beneath(locks->get(), id, mode, stop);
    if (!one) return std::unexpected(one.error());
    held.add(std::move(*one));
  }
  return held;
}

}  // namespace vl
