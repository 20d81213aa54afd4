#include "app/install.h"

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/local_store.h"
#include "app/record_text.h"
#include "app/report_usage.h"
#include "utils/file_write.h"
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
// installed.
Result<void> write_local_meta(const fs::path& app_dir, const ApplicationLocalMeta& meta) {
  auto written = write_file_atomically(app_dir / LOCAL_META_FILE_NAME, LOCAL_META_FILE_MODE, IfNameTaken::replace,
                                       [&meta](std::FILE* out) { return application_local_meta_to_json(meta, out); });
  if (!written) return std::unexpected(written.error());
  return {};
}

// Before "meta.json" vouches for them, the downloaded files and the names that lead to them are
// on the disk itself: a power cut after the answer must not leave an installed application with
// empty files. One sync of the data folder's file system does it in one call, and the disk
// writes it as one stream; a sync of each file and folder took as long for large files and
// about ten times as long for thousands of small ones (bench/results/durable.md).
Result<void> make_downloads_durable(const fs::path& app_dir) { return sync_file_system_of(app_dir); }

}  // namespace

Result<void> install_latest_version(const Settings& settings, const ProgressCallback& progress, ApplicationMeta meta,
                                    const std::string& wanted_version, platform::FolderLock held,
                                    std::stop_token stop) {
  auto app_dir = get_application_dir(meta.id);
  if (!app_dir) return std::unexpected(app_dir.error());
  // The same rule as the local store's: a name it would refuse to read is never written.
  if (!is_valid_display_name(meta.display_name)) return fail("Invalid display name: " + meta.display_name);

  if (verify_installed_files(meta.id, wanted_version)) return {};

  std::error_code ec;
  fs::create_directories(*app_dir, ec);
  if (ec) return fail(ec.message());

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
  if (auto durable = make_downloads_durable(*app_dir); !durable) return durable;
  if (auto written = write_local_meta(*app_dir, local); !written) return written;
  held.release();  // the install is on disk; the report may take a while

  report_usage(settings, meta.id, "install", std::move(stop));
  return {};
}

}  // namespace vl
