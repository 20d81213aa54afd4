#include "app/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/local_store.h"
#include "app/record_text.h"
#include "app/report_usage.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

std::string version_prefix(const Settings& settings, const ApplicationMeta& meta, const std::string& version,
                           const char* kind) {
  return "applications/" + meta.id + "/" + settings.target_triple + "/" + version + "/" + kind + "/";
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A file that has not taken its final name yet; removed when it goes unless it has.
struct PendingFile {
  std::string path;
  ~PendingFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// "meta.json" commits an install, so it appears whole or not at all: the record is written and
// synced into a fresh file beside it, which then takes its name. A disk that fills, or a failed
// write, leaves the application as it was instead of half a record that counts as installed.
Result<void> write_local_meta(const fs::path& app_dir, const ApplicationLocalMeta& meta) {
  PendingFile pending{(app_dir / ".meta.json.XXXXXX").string()};
  const int fd = ::mkostemp(pending.path.data(), O_CLOEXEC);
  if (fd < 0) {
    pending.path.clear();
    return fail(std::strerror(errno));
  }
  FilePtr file(::fdopen(fd, "wb"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    return fail(std::strerror(error));
  }
  ::fchmod(fd, 0644);
  if (auto written = application_local_meta_to_json(meta, file.get()); !written) return written;
  // Buffered bytes reach the disk only now: a failed flush, sync or close is a failed write too.
  if (std::fflush(file.get()) != 0 || ::fsync(fd) != 0) return fail(std::strerror(errno));
  if (std::fclose(file.release()) != 0) return fail(std::strerror(errno));
  if (::rename(pending.path.c_str(), (app_dir / LOCAL_META_FILE_NAME).c_str()) != 0) return fail(std::strerror(errno));
  pending.path.clear();
  return {};
}

}  // namespace

Result<void> install_latest_version(const Settings& settings, const ProgressCallback& progress, ApplicationMeta meta,
                                    const std::string& wanted_version) {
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
  if (auto written = write_local_meta(*app_dir, local); !written) return written;

  report_usage(settings, meta.id, "install");
  return {};
}

}  // namespace vl
