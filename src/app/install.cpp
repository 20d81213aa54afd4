#include "app/install.h"

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>
#include <system_error>

#include "app/local_store.h"
#include "app/record_text.h"
#include "app/report_usage.h"
#include "utils/file_write.h"
#include "utils/relative_path.h"
#include "utils/sync_to_disk.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

constexpr mode_t LOCAL_META_FILE_MODE = 0644;

std::string version_prefix(const Settings& settings, const ApplicationMeta& meta, const std::string& version,
                           const char* kind) {
  return "applications/" + meta.id + "/" + settings.target_triple + "/" + version + "/" + kind + "/";
}

// "meta.json" commits an install, so it appears whole or not at all: a disk that fills, or a
// failed write, leaves the application as it was instead of half a record that counts as
// installed. The application folder is reached anew from the data folder, never through a link.
Result<void> write_local_meta(const ApplicationLocalMeta& meta) {
  auto app_folder = open_application_folder(meta.id, false);
  if (!app_folder) return std::unexpected(app_folder.error());
  auto written = write_file_atomically(app_folder->get(), std::string(LOCAL_META_FILE_NAME), LOCAL_META_FILE_MODE,
                                       IfNameTaken::replace,
                                       [&meta](std::FILE* out) { return application_local_meta_to_json(meta, out); });
  if (!written) return std::unexpected(written.error());
  return {};
}

// Threads that sync at once: the disk then sees many requests together instead of one after
// another, which for thousands of small files is what the sync's time goes on.
constexpr std::size_t SYNC_THREADS = 64;

// Before "meta.json" vouches for them, every file it lists, the asset, and the names that lead to
// them from the data folder are on the disk itself: a power cut after the answer must not leave an
// installed application with empty files. Each file is synced on its own, not the whole file
// system, which would also wait for whatever other programs have written to the disk: beside a
// busy writer that took 5 to 10 s where this took 0.3 to 3 s for large files, and on a quiet disk
// the two were within half a second of each other (bench/results/durable.md). The download has
// already set the disk writing the large files, so little is left to wait for here.
Result<void> make_downloads_durable(const Settings& settings, const fs::path& app_dir, const ApplicationLocalMeta& meta) {
  const fs::path program_dir = application_program_dir(app_dir, meta.display_name);
  const fs::path assets_dir = application_assets_dir(app_dir, meta.display_name);
  std::vector<fs::path> files;
  std::set<fs::path> folders{app_dir, app_dir.parent_path(), app_dir.parent_path().parent_path(), program_dir,
                             assets_dir};
  for (const auto& entry : meta.files) {
    if (!stays_inside_folder(entry.path)) continue;  // the check finds it; nothing of ours to sync
    files.push_back(program_dir / entry.path);
    for (auto folder = files.back().parent_path(); folder.native().size() > program_dir.native().size();
         folder = folder.parent_path())
      folders.insert(folder);
  }
  files.push_back(assets_dir / settings.asset_object_name);
  return sync_files_and_folders(files, {folders.begin(), folders.end()}, SYNC_THREADS);
}

}  // namespace

Result<void> install_latest_version(const Settings& settings, const ProgressCallback& progress, ApplicationMeta meta,
                                    const std::string& wanted_version, platform::FolderLock held,
                                    std::stop_token stop) {
  auto app_dir = get_application_dir(meta.id);
  if (!app_dir) return std::unexpected(app_dir.error());
  // The same rule as the local store's: a name it would refuse to read is never written.
  if (!is_valid_display_name(meta.display_name)) return fail("Invalid display name: " + meta.display_name);

  if (verify_installed_files(meta.id, wanted_version, stop)) return {};

  if (auto made = open_application_folder(meta.id, true); !made) return std::unexpected(made.error());

  const ApplicationVersion* chosen = nullptr;
  for (const auto& version : meta.versions) {
    if (version.version == wanted_version) {
      chosen = &version;
      break;
    }
  }
  if (chosen == nullptr) return fail("Version " + wanted_version + " not found in metadata");

  const auto files_prefix = version_prefix(settings, meta, chosen->version, "app");
  const auto assets_prefix = version_prefix(settings, meta, chosen->version, "assets");

  if (auto files = download_prefix(files_prefix, application_program_dir(*app_dir, meta.display_name), std::nullopt,
                                   progress, stop);
      !files) {
    return files;
  }
  if (auto asset = download_prefix(assets_prefix, application_assets_dir(*app_dir, meta.display_name),
                                   std::vector<std::string>{settings.asset_object_name}, progress, stop);
      !asset) {
    return asset;
  }

  const ApplicationLocalMeta local{
      .id = meta.id,
      .display_name = meta.display_name,
      .version = chosen->version,
      .files = chosen->files,
      .assets = chosen->assets,
  };
  if (auto durable = make_downloads_durable(settings, *app_dir, local); !durable) return durable;
  if (auto written = write_local_meta(local); !written) return written;
  held.release();  // the install is on disk; the report may take a while

  report_usage(settings, meta.id, "install", std::move(stop));
  return {};
}

}  // namespace vl
