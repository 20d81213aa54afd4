#include "app/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/local_store.h"
#include "app/report_usage.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

bool usable_display_name(const std::string& name) { return name.find_first_of("/\\:") == std::string::npos; }

std::string version_prefix(const Settings& settings, const ApplicationMeta& meta, const std::string& version,
                           const char* kind) {
  return "applications/" + meta.id + "/" + settings.target_triple + "/" + version + "/" + kind + "/";
}

// "meta.json" is created or truncated, written as it is produced, then closed; a failed close is a
// failed write too, since buffered bytes may not have reached the disk.
Result<void> write_local_meta(const fs::path& path, const ApplicationLocalMeta& meta) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return fail(std::strerror(errno));
  auto written = application_local_meta_to_json(meta, file);
  const bool closed = std::fclose(file) == 0;
  if (!written) return written;
  if (!closed) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Result<void> install_latest_version(const Settings& settings, const ProgressCallback& progress, ApplicationMeta meta,
                                    const std::string& wanted_version) {
  auto app_dir = get_application_dir(meta.id);
  if (!app_dir) return std::unexpected(app_dir.error());
  if (!usable_display_name(meta.display_name)) return fail("Invalid display name: " + meta.display_name);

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

  if (auto files = download_prefix(files_prefix, *app_dir / (meta.display_name + ".app"), std::nullopt, progress);
      !files) {
    return files;
  }
  if (auto asset = download_prefix(assets_prefix, *app_dir / (meta.display_name + ".assets"),
                                   std::vector<std::string>{settings.asset_object_name}, progress);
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
  if (auto written = write_local_meta(*app_dir / "meta.json", local); !written) return written;

  report_usage(settings, meta.id, "install");
  return {};
}

}  // namespace vl
