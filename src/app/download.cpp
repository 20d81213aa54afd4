#include "app/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "aws/body_relay.h"
#include "aws/init_s3_client.h"
#include "aws/s3_client.h"
#include "lib/app_data_dir.h"
#include "utils/file_write.h"
#include "utils/open_beneath.h"
#include "utils/relative_path.h"
#include "utils/split_into_chunks.h"
#include "utils/text.h"
#include "utils/unique_fd.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

constexpr mode_t DOWNLOADED_FILE_MODE = 0644;
// Below this a file takes one or two writes: reserving its blocks first would only add work.
constexpr std::int64_t MIN_RESERVED_LENGTH = 1 << 20;

// Reserves the object's stated length on disk before its first byte, where the file system can:
// the writes then find their blocks ready instead of allocating them one at a time. The reported
// length stays what has been written (FALLOC_FL_KEEP_SIZE), as the progress events need. True when
// something was reserved; a disk without room for the object fails at once, as its writes would.
Result<bool> reserve_length(int fd, std::int64_t length) {
  if (length < MIN_RESERVED_LENGTH) return false;
  int reserved;
  while ((reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length)) != 0 && errno == EINTR) {
  }
  if (reserved == 0) return true;
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return false;  // not on this file system
  return fail(system_error_text(errno));
}

// Below the data folder nothing but the data folder itself is opened by its path (its path may be
// a link; nothing below it is followed). A destination elsewhere starts at its own parent.
Result<UniqueFd> open_destination_parent(const fs::path& parent) {
  if (const auto data_dir = app_data_dir()) {
    const fs::path below = parent.lexically_relative(*data_dir);
    if (!below.empty() && *below.begin() != "..") {
      auto data = open_app_data_dir();
      if (!data) return std::unexpected(data.error());
      return open_folder_beneath(data->get(), below, false);
    }
  }
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(system_error_text(errno));
  return fd;
}

// The folder a part writes into, reached without passing through a link: its parent (which the
// caller made: the application folder) is opened once, at the part's first file, from the data
// folder's descriptor when it lies below the data folder, and every file is opened below that
// descriptor one component at a time (open_beneath.h). A link planted in the
// destination folder or below it fails the file instead of leading elsewhere, and once the
// application folder has been removed (an uninstall) nothing makes it or its folders anew.
class DestinationFolder {
 public:
  explicit DestinationFolder(const fs::path& destination) {
    const fs::path folder = destination.has_filename() ? destination : destination.parent_path();
    parent_ = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    name_ = folder.filename();
  }

  Result<UniqueFd> create_file(const std::string& relative_name) {
    if (!parent_fd_) {
      auto parent = open_destination_parent(parent_);
      if (!parent) return std::unexpected(parent.error());
      parent_fd_ = std::move(*parent);
    }
    const fs::path relative = name_ / relative_name;
    // Files of one folder follow each other in a listing: its descriptor is kept for the next.
    if (!folder_fd_ || relative.parent_path() != folder_) {
      folder_fd_.reset();
      auto folder = open_folder_beneath(parent_fd_.get(), relative.parent_path(), true);
      if (!folder) return std::unexpected(folder.error());
      folder_fd_ = std::move(*folder);
      folder_ = relative.parent_path();
    }
    return create_file_beneath(folder_fd_.get(), relative.filename(), DOWNLOADED_FILE_MODE);
  }

 private:
  fs::path parent_;
  fs::path name_;
  UniqueFd parent_fd_;
  fs::path folder_;  // below parent_, the folder of the last file
  UniqueFd folder_fd_;
};

// One object from the response head to its last byte on disk.
class ObjectWriter {
 public:
  ObjectWriter(const std::string& key, const std::string& prefix, DestinationFolder& destination,
               const ProgressCallback& progress)
      : key_(key), prefix_(prefix), destination_(destination), progress_(progress) {}
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  // A body that ended early gives back the space reserved past what was written.
  ~ObjectWriter() {
    struct stat info {};
    if (reserved_ && ::fstat(file_.get(), &info) == 0 && info.st_size < total_) {
      [[maybe_unused]] const int ignored = ::ftruncate(file_.get(), info.st_size);
    }
  }

  Result<void> start(std::int64_t content_length) {
    started_ = true;
    const auto name = relative_name(key_, prefix_);
    if (!stays_inside_folder(name)) return fail("The object key " + key_ + " leads outside the destination folder");
    auto file = destination_.create_file(name);
    if (!file) return std::unexpected(file.error());
    file_ = std::move(*file);
    total_ = content_length;
    auto reserved = reserve_length(file_.get(), content_length);
    if (!reserved) return std::unexpected(reserved.error());
    reserved_ = *reserved;
    return {};
  }

  Result<void> write(std::string_view bytes) { return write_all(file_.get(), bytes); }

  // After the last bytes of a chunk: the file's length as the file system has it, and the event.
  Result<void> report() {
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return fail(system_error_text(errno));
    return progress_(DownloadProgress{.file = key_, .current = static_cast<std::int64_t>(info.st_size), .total = total_});
  }

  bool started() const { return started_; }

 private:
  const std::string& key_;
  const std::string& prefix_;
  DestinationFolder& destination_;
  const ProgressCallback& progress_;
  UniqueFd file_;
  std::int64_t total_ = 0;
  bool started_ = false;
  bool reserved_ = false;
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
  if (keys.empty()) return {};
  DestinationFolder folder(destination);
  // The disk work (the writes, and after each chunk the file's length and the event) runs on the
  // relay's thread while this one reads the socket on. A chunk is what is written between two
  // events: on a fast link what came in 10 ms, on a slow one each piece within 10 ms of its coming.
  BodyRelay relay;
  S3Client::RequestHandle handle;  // one for the part's requests, instead of one per object
  for (const auto& key : keys) {
    ObjectWriter writer(key, prefix, folder, progress);
    const BodyRelay::Output output{
        .start = [&](std::int64_t length) { return writer.start(length); },
        .write = [&](std::string_view bytes) { return writer.write(bytes); },
        .end_chunk = [&] { return writer.report(); },
    };
    const auto receive = [&](const ObjectBodySink& relayed) { return client->get_object(key, relayed, stop, &handle); };
    if (auto fetched = relay.carry(output, receive); !fetched) return fetched;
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
