#include "app/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "aws/init_s3_client.h"
#include "aws/s3_client.h"
#include "utils/file_write.h"
#include "utils/relative_path.h"
#include "utils/split_into_chunks.h"
#include "utils/text.h"
#include "utils/unique_fd.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

// Creates `folder` and its missing ancestors, but only below `base`, which must exist: an install
// writes into the application folder it made, and once an uninstall has removed that folder, the
// download fails instead of making it anew around files that are gone.
Result<void> make_folders_below(const fs::path& base, const fs::path& folder) {
  fs::path made = base;
  for (const auto& part : folder.lexically_relative(base)) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) return fail(system_error_text(errno));
  }
  return {};
}

// One object from the response head to its last byte on disk.
class ObjectWriter {
 public:
  ObjectWriter(const std::string& key, const std::string& prefix, const fs::path& destination,
               const ProgressCallback& progress)
      : key_(key), prefix_(prefix), destination_(destination), progress_(progress) {}

  Result<void> start(std::int64_t content_length) {
    started_ = true;
    const auto name = relative_name(key_, prefix_);
    if (!stays_inside_folder(name)) return fail("The object key " + key_ + " leads outside the destination folder");
    const auto path = destination_ / name;

    // Only a parent that cannot be looked up is created; whatever else stands there is left.
    const auto parent = path.parent_path();
    struct stat parent_info {};
    if (::stat(parent.c_str(), &parent_info) != 0) {
      if (auto made = make_folders_below(destination_.parent_path(), parent); !made) return made;
    }
    file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file_) return fail(system_error_text(errno));
    total_ = content_length;
    return {};
  }

  Result<void> write(std::string_view chunk) {
    if (auto written = write_all(file_.get(), chunk); !written) return written;
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return fail(system_error_text(errno));
    return progress_(DownloadProgress{.file = key_, .current = static_cast<std::int64_t>(info.st_size), .total = total_});
  }

  bool started() const { return started_; }

 private:
  const std::string& key_;
  const std::string& prefix_;
  const fs::path& destination_;
  const ProgressCallback& progress_;
  UniqueFd file_;
  std::int64_t total_ = 0;
  bool started_ = false;
};

}  // namespace

std::string relative_name(std::string_view key, std::string_view prefix) { return remove_every(key, prefix); }

bool key_in_file_list(std::string_view key, std::string_view prefix,
                      const std::optional<std::vector<std::string>>& names) {
  if (!names) return true;
  const auto name = relative_name(key, prefix);
  for (const auto& entry : *names)
    if (entry == name) return true;
  return false;
}

Result<void> download_part(std::vector<std::string> keys, std::shared_ptr<S3Client> client, std::string prefix,
                           fs::path destination, ProgressCallback progress, std::stop_token stop) {
  for (const auto& key : keys) {
    ObjectWriter writer(key, prefix, destination, progress);
    const ObjectBodySink sink{
        .on_start = [&](std::int64_t length) { return writer.start(length); },
        .on_chunk = [&](std::string_view chunk) { return writer.write(chunk); },
    };
    if (auto fetched = client->get_object(key, sink, stop); !fetched) return fetched;
    // An empty body delivers no chunk; its file is still made.
    if (!writer.started()) {
      if (auto started = writer.start(0); !started) return started;
    }
  }
  return {};
}

Result<void> download_prefix(const std::string& prefix, const fs::path& destination,
                             const std::optional<std::vector<std::string>>& names, const ProgressCallback& progress,
                             std::stop_token stop) {
  auto client = take_s3_client();
  if (!client) return std::unexpected(client.error());

  auto listing = (*client)->list_objects_v2(prefix, std::nullopt, stop);
  if (!listing) return std::unexpected(listing.error());

  std::vector<std::string> kept;
  for (auto& key : listing->keys)
    if (key && key_in_file_list(*key, prefix, names)) kept.push_back(std::move(*key));

  auto chunks = split_into_chunks(std::move(kept), DOWNLOAD_PARTS);
  std::vector<Result<void>> outcomes(DOWNLOAD_PARTS);
  // One stop for the parts: a failed part ends the others, and so does a stop of the caller.
  std::stop_source parts_stop;
  const std::stop_callback caller_stopped(stop, [&parts_stop] { parts_stop.request_stop(); });
  std::vector<std::jthread> parts;
  parts.reserve(DOWNLOAD_PARTS);
  for (std::size_t i = 0; i < DOWNLOAD_PARTS; ++i) {
    try {
      parts.emplace_back([&, i] {
        outcomes[i] =
            download_part(std::move(chunks[i]), *client, prefix, destination, progress, parts_stop.get_token());
      });
    } catch (const std::system_error& e) {
      outcomes[i] = fail(e.what());
      parts.emplace_back();  // keeps part numbers aligned; nothing to wait for
    }
  }

  // The lowest-numbered failure decides; the parts after it are stopped and waited for, so that no
  // part writes or reports anything once the caller has its answer.
  for (std::size_t i = 0; i < DOWNLOAD_PARTS; ++i) {
    if (parts[i].joinable()) parts[i].join();
    if (!outcomes[i]) {
      parts_stop.request_stop();
      for (std::size_t later = i + 1; later < DOWNLOAD_PARTS; ++later)
        if (parts[later].joinable()) parts[later].join();
      return outcomes[i];
    }
  }
  return {};
}

}  // namespace vl
