// What making an install durable costs, and what reserving a file's blocks ahead of its bytes
// gains: writes the files of one case as the download's four parts write them (consecutive shares
// of the keys, 128 KiB writes), optionally reserving each file's length first as the launcher once
// did (FALLOC_FL_KEEP_SIZE), then syncs them one way or another, and prints one JSON line.
//
//   durable-bench DIR CASE WRITE SYNC
//     CASE     big (1 x 1 GiB) | many (64 x 16 MiB) | small (5,000 x 4 KiB, 1,000 per folder)
//     WRITE    none (plain writes) | keep-size (each file reserved first) | early (writeback
//              started on every 8 MiB written and at the end of each file of 1 MiB or more, as
//              the launcher does)
//     SYNC     none | syncfs | fsync:THREADS (each file, then each folder, on THREADS threads)
//   BUSY     optional: "busy" keeps another writer going beside it (plain writes of 256 MiB files
//            into DIR.busy, never synced), as other programs write on a shared disk
//
// DIR must not exist; it is made, written, synced, and removed again (after a sync of its file
// system that is not timed, so that the next run starts from a clean disk).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/file_write.h"
#include "utils/split_into_chunks.h"
#include "utils/sync_to_disk.h"
#include "utils/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PARTS = 4;          // DOWNLOAD_PARTS
constexpr std::size_t WRITE_BYTES = 128 << 10;  // the relay's write size
constexpr std::int64_t MIN_RESERVED_LENGTH = 1 << 20;  // what the launcher reserved from
constexpr std::uint64_t EARLY_WRITEBACK_BYTES = 8 << 20;  // as download.cpp
constexpr std::uint64_t MIN_EARLY_WRITEBACK_BYTES = 1 << 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "durable-bench: %s\n", why.c_str());
  std::exit(1);
}

struct Case {
  std::vector<std::string> names;
  std::uint64_t file_bytes;
};

Case case_named(const std::string& name) {
  Case c;
  if (name == "big") {
    c.names = {"big.bin"};
    c.file_bytes = std::uint64_t{1} << 30;
  } else if (name == "many") {
    for (int i = 0; i < 64; ++i) c.names.push_back("file-" + std::to_string(i) + ".bin");
    c.file_bytes = 16 << 20;
  } else if (name == "small") {
    for (int i = 0; i < 5000; ++i) {
      std::string folder = "p";  // appended, not added: g++ 12 warns falsely on "p" + string
      folder += std::to_string(i / 1000);
      c.names.push_back(folder + "/file-" + std::to_string(i) + ".bin");
    }
    c.file_bytes = 4 << 10;
  } else {
    die("unknown case " + name);
  }
  return c;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void write_files(const fs::path& dir, const Case& c, bool reserve, bool early) {
  std::vector<char> block(WRITE_BYTES);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  auto chunks = vl::split_into_chunks(std::vector<std::string>(c.names), PARTS);
  std::vector<std::jthread> parts;
  for (auto& chunk : chunks) {
    parts.emplace_back([&, keys = std::move(chunk)] {
      for (const auto& name : keys) {
        const auto path = dir / name;
        vl::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file) die(path.string() + ": " + vl::system_error_text(errno));
        const auto length = static_cast<std::int64_t>(c.file_bytes);
        if (reserve && length >= MIN_RESERVED_LENGTH && ::fallocate(file.get(), FALLOC_FL_KEEP_SIZE, 0, length) != 0) {
          die("fallocate: " + vl::system_error_text(errno));
        }
        std::uint64_t started_to = 0;
        for (std::uint64_t done = 0; done < c.file_bytes;) {
          const auto n = std::min<std::uint64_t>(block.size(), c.file_bytes - done);
          if (auto written = vl::write_all(file.get(), {block.data(), n}); !written) die(written.error().message);
          done += n;
          const bool ended = done == c.file_bytes && done >= MIN_EARLY_WRITEBACK_BYTES;
          if (early && (done - started_to >= EARLY_WRITEBACK_BYTES || ended)) {
            ::sync_file_range(file.get(), static_cast<off_t>(started_to), static_cast<off_t>(done - started_to),
                              SYNC_FILE_RANGE_WRITE);
            started_to = done;
          }
        }
      }
    });
  }
}

// Another program writing on the same disk until stopped: 256 MiB files one after another.
void write_beside(const fs::path& dir, std::stop_token stop) {
  fs::create_directories(dir);
  std::vector<char> block(1 << 20, 'b');
  for (int i = 0; !stop.stop_requested(); ++i) {
    vl::UniqueFd file(::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) die("busy writer: " + vl::system_error_text(errno));
    for (int mib = 0; mib < 256 && !stop.stop_requested(); ++mib) {
      if (!vl::write_all(file.get(), {block.data(), block.size()})) die("busy writer: write failed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "busy")) {
    die("usage: durable-bench DIR big|many|small none|keep-size|early none|syncfs|fsync:THREADS [busy]");
  }
  const fs::path dir = argv[1];
  const Case c = case_named(argv[2]);
  const std::string reserve = argv[3];
  const std::string sync = argv[4];
  if (reserve != "none" && reserve != "keep-size" && reserve != "early") die("unknown way of writing " + reserve);

  std::vector<fs::path> files;
  std::set<fs::path> folders{dir};
  for (const auto& name : c.names) {
    files.push_back(dir / name);
    for (auto folder = files.back().parent_path(); folder != dir; folder = folder.parent_path()) folders.insert(folder);
  }
  if (fs::exists(dir)) die(dir.string() + " exists");
  for (const auto& folder : folders) fs::create_directories(folder);
  if (auto clean = vl::sync_file_system_of(dir); !clean) die(clean.error().message);

  const fs::path busy_dir = dir.string() + ".busy";
  std::jthread busy;
  if (argc == 6) {
    busy = std::jthread([&](std::stop_token stop) { write_beside(busy_dir, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(2));  // its dirty pages pile up as they would
  }

  const auto write_start = Clock::now();
  write_files(dir, c, reserve == "keep-size", reserve == "early");
  const double write_seconds = seconds_since(write_start);

  const auto sync_start = Clock::now();
  if (sync == "syncfs") {
    if (auto done = vl::sync_file_system_of(dir); !done) die(done.error().message);
  } else if (sync.starts_with("fsync:")) {
    const auto threads = std::strtoul(sync.c_str() + 6, nullptr, 10);
    // Deepest folders first: a folder's own entry lives in its parent.
    const std::vector<fs::path> folder_list(folders.rbegin(), folders.rend());
    if (auto done = vl::sync_files_and_folders(files, folder_list, threads); !done) die(done.error().message);
  } else if (sync != "none") {
    die("unknown sync " + sync);
  }
  const double sync_seconds = seconds_since(sync_start);
  if (busy.joinable()) {
    busy.request_stop();
    busy.join();
    fs::remove_all(busy_dir);
  }

  fs::remove_all(dir);
  if (auto clean = vl::sync_file_system_of(dir.parent_path()); !clean) die(clean.error().message);
  std::printf("{\"write_seconds\": %.4f, \"sync_seconds\": %.4f, \"bytes\": %llu, \"files\": %zu}\n", write_seconds,
              sync_seconds, static_cast<unsigned long long>(c.file_bytes * c.names.size()), c.names.size());
  return 0;
}
