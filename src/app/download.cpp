#include "app/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "aws/body_relay.h"
#include "aws/init_s3_client.h"
#include "aws/s3_client.h"
#include "core/app_data_dir.h"
#include "utils/file_write.h"
#include "utils/open_beneath.h"
#include "utils/relative_path.h"
#include "utils/split_into_chunks.h"
#include "utils/sync_to_disk.h"
#include "utils/text.h"
#include "utils/unique_fd.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

constexpr mode_t DOWNLOADED_FILE_MODE = 0644;
// The disk is set to write each file's bytes once this many have come, and the rest of a file of
// at least MIN_EARLY_WRITEBACK_BYTES at its end, so that it writes while the download goes on and
// the install's sync before "meta.json" finds little left (bench/results/durable.md: writing and
// syncing 1 GiB took 1.5 s instead of 2.1 s). Smaller files are left to that sync.
constexpr std::int64_t EARLY_WRITEBACK_BYTES = 8 << 20;
constexpr std::int64_t MIN_EARLY_WRITEBACK_BYTES = 1 << 20;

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

// One object from the response head to its last byte on disk. Nothing is reserved ahead of the
// bytes: space held past a file's length would outlive a killed process or a failed reservation,
// hidden from anyone who looks at the file, and the writes gain too little from it to pay for that.
class ObjectWriter {
 public:
  ObjectWriter(const std::string& key, std::optional<std::int64_t> listed_size, const std::string& prefix,
               DestinationFolder& destination, const ProgressCallback& progress)
      : key_(key), listed_size_(listed_size), prefix_(prefix), destination_(destination), progress_(progress) {}
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  Result<void> start(std::int64_t content_length) {
    const auto name = relative_name(key_, prefix_);
    if (!stays_inside_folder(name)) return fail("The object key " + key_ + " leads outside the destination folder");
    // An answer that states more than the listing fails before anything is written for it.
    if (listed_size_ && content_length > *listed_size_) return fail(longer_than_listed_text(key_, *listed_size_));
    auto file = destination_.create_file(name);
    if (!file) return std::unexpected(file.error());
    file_ = std::move(*file);
    total_ = content_length;
    return {};
  }

  Result<void> write(std::string_view bytes) {
    if (listed_size_ && static_cast<std::int64_t>(bytes.size()) > *listed_size_ - written_) {
      return fail(longer_than_listed_text(key_, *listed_size_));
    }
    if (auto done = write_all(file_.get(), bytes); !done) return done;
    written_ += static_cast<std::int64_t>(bytes.size());
    if (written_ - writeback_from_ >= EARLY_WRITEBACK_BYTES) start_writeback_of_the_rest();
    return {};
  }

  // After the body's last byte and its last event: the rest of the file goes to the disk, and
  // the file is closed.
  void finish() {
    if (written_ > writeback_from_ && written_ >= MIN_EARLY_WRITEBACK_BYTES) start_writeback_of_the_rest();
    file_.reset();
  }

  // After the last bytes of a chunk: the file's length as the file system has it, and the event.
  Result<void> report() {
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) return fail(system_error_text(errno));
    return progress_(DownloadProgress{.file = key_, .current = static_cast<std::int64_t>(info.st_size), .total = total_});
  }


 private:
  void start_writeback_of_the_rest() {
    start_writeback(file_.get(), writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }

  const std::string& key_;
  const std::optional<std::int64_t> listed_size_;
  const std::string& prefix_;
  DestinationFolder& destination_;
  const ProgressCallback& progress_;
  UniqueFd file_;
  std::int64_t total_ = 0;
  std::int64_t written_ = 0;
  std::int64_t writeback_from_ = 0;  // bytes before it have been handed to the disk
};

}  // namespace

std::string relative_name(std::string_view key, std::string_view prefix) { return remove_every(key, prefix); }

std::string longer_than_listed_text(const std::string& key, std::int64_t listed_size) {
  return "The object " + key + " is longer than the " + std::to_string(listed_size) + " bytes that its listing states";
}

bool key_in_file_list(std::string_view key, std::string_view prefix,
                      const std::optional<std::vector<std::string>>& names) {
  if (!names) return true;
  const auto name = relative_name(key, prefix);
  for (const auto& entry : *names)
    if (entry == name) return true;
  return false;
}

Result<void> download_part(std::vector<std::string> keys, std::vector<std::optional<std::int64_t>> listed_sizes,
                           std::shared_ptr<S3Client> client, std::string prefix, fs::path destination,
                           ProgressCallback progress, std::stop_token stop) {
  if (keys.empty()) return {};
  DestinationFolder folder(destination);
  // The writers of the object being received and of the one before it, whose last bytes the relay
  // may still be writing while the next request goes out (body_relay.h). Both outlive the relay.
  std::array<std::unique_ptr<ObjectWriter>, 2> writers;
  std::array<BodyRelay::Output, 2> outputs;
  // The disk work (the file's start, the writes, and after each chunk the file's length and the
  // event) runs on the relay's thread while this one reads the socket on. A chunk is what is
  // written between two events: on a fast link what came in 10 ms, on a slow one each piece within
  // 10 ms of its coming.
  BodyRelay relay;
  S3Client::RequestHandle handle;  // one for the part's requests, instead of one per object
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& key = keys[i];
    // The writer two keys back was written whole before the last carry returned.
    auto& writer = writers[i % 2];
    writer = std::make_unique<ObjectWriter>(key, i < listed_sizes.size() ? listed_sizes[i] : std::nullopt, prefix,
                                            folder, progress);
    ObjectWriter* const current = writer.get();
    auto& output = outputs[i % 2];
    output = BodyRelay::Output{
        .start = [current](std::int64_t length) { return current->start(length); },
        .write = [current](std::string_view bytes) { return current->write(bytes); },
        .end_chunk = [current] { return current->report(); },
        .end = [current] { current->finish(); },
    };
    const auto receive = [&](const ObjectBodySink& relayed) { return client->get_object(key, relayed, stop, &handle); };
    if (auto fetched = relay.carry_ahead(output, receive); !fetched) return fetched;
  }
  return relay.settle();
}

Result<void> download_prefix(const std::string& prefix, const fs::path& destination,
                             const std::optional<std::vector<std::string>>& names, const ProgressCallback& progress,
                             std::stop_token stop) {
  auto client = take_s3_client();
  if (!client) return std::unexpected(client.error());

  auto listing = (*client)->list_objects_v2(prefix, std::nullopt, stop);
  if (!listing) return std::unexpected(listing.error());

  std::vector<std::string> kept;
  std::vector<std::optional<std::int64_t>> kept_sizes;
  for (std::size_t i = 0; i < listing->keys.size(); ++i) {
    auto& key = listing->keys[i];
    if (!key || !key_in_file_list(*key, prefix, names)) continue;
    kept.push_back(std::move(*key));
    kept_sizes.push_back(i < listing->sizes.size() ? listing->sizes[i] : std::nullopt);
  }

  auto chunks = split_into_chunks(std::move(kept), DOWNLOAD_PARTS);
  // The chunks are consecutive: each part's sizes follow the keys before it.
  std::vector<std::vector<std::optional<std::int64_t>>> chunk_sizes(DOWNLOAD_PARTS);
  for (std::size_t i = 0, at = 0; i < DOWNLOAD_PARTS; at += chunks[i].size(), ++i)
    chunk_sizes[i].assign(kept_sizes.begin() + static_cast<std::ptrdiff_t>(at),
                          kept_sizes.begin() + static_cast<std::ptrdiff_t>(at + chunks[i].size()));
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
            download_part(std::move(chunks[i]), std::move(chunk_sizes[i]), *client, prefix, destination, progress,
                          parts_stop.get_token());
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
