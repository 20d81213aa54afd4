// Downloads key prefixes of the delivery bucket, one after another, with the launcher's own
// download_prefix, and prints one JSON line: seconds, bytes, files, progress events and their
// rate, how long a file's bar stands still (the gaps before each of its events: longest and
// median), the CPU time it took (user and system, all threads), and the process's RSS before the
// download and at its peak.
//   download_bench DESTINATION PREFIX...      (AWS_ENDPOINT_URL_S3 names the bucket's server)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/download.h"
#include "aws/init_s3_client.h"
#include "core/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB: VmRSS now, VmHWM its peak. (getrusage's peak is no use
// here: Linux carries it over from the parent process across exec.)
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return 0;
}

// What the progress callback saw, from the part threads.
class EventLog {
 public:
  explicit EventLog(Clock::time_point start) : start_(start) {}

  void record(const vl::DownloadProgress& progress) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    ++events_;
    // A file's first gap runs from the previous event of its part (the part's previous file has
    // just ended and its request went out), or from the start for the part's first file.
    auto& part_last_event = part_last_event_.try_emplace(std::this_thread::get_id(), start_).first->second;
    auto& file = files_[progress.file];
    const auto since = file.last_event.value_or(part_last_event);
    file.gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - since).count());
    file.last_event = now;
    part_last_event = now;
    if (progress.current == progress.total) bytes_ += progress.total;
  }

  void print(double seconds, double cpu_seconds, long idle_rss_kib, long peak_rss_kib) const {
    std::vector<double> gaps;
    for (const auto& [key, file] : files_) gaps.insert(gaps.end(), file.gaps_ms.begin(), file.gaps_ms.end());
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    std::printf("{\"seconds\":%.3f,\"cpu_seconds\":%.3f,\"bytes\":%lld,\"files\":%zu,\"events\":%ld,\"events_per_second\":%.0f,"
                "\"gap_max_ms\":%.1f,\"gap_median_ms\":%.1f,\"idle_rss_kib\":%ld,\"peak_rss_kib\":%ld",
                seconds, cpu_seconds, bytes_, files_.size(), events_, static_cast<double>(events_) / seconds,
                gaps.empty() ? 0 : gaps.back(), median, idle_rss_kib, peak_rss_kib);
    if (files_.size() <= 16) {  // a few files: their events one by one
      std::printf(",\"events_by_file\":{");
      const char* separator = "";
      for (const auto& [key, file] : files_) {
        std::printf("%s\"%s\":%zu", separator, key.c_str(), file.gaps_ms.size());
        separator = ",";
      }
      std::printf("}");
    }
    std::printf("}\n");
  }

 private:
  struct File {
    std::optional<Clock::time_point> last_event;
    std::vector<double> gaps_ms;
  };
  Clock::time_point start_;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::map<std::thread::id, Clock::time_point> part_last_event_;  // the callback runs on the part's thread
  long events_ = 0;
  long long bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: download_bench DESTINATION PREFIX...\n");
    return 2;
  }
  vl::init_s3_client(vl::build_settings());
  if (vl::S3_CLIENT.get() == nullptr) {
    std::fprintf(stderr, "download_bench: no object-store client (check the AWS settings)\n");
    return 1;
  }
  const long idle_rss = status_kib("VmRSS:");
  const auto start = Clock::now();
  EventLog log(start);
  const vl::ProgressCallback record = [&](const vl::DownloadProgress& progress) -> vl::Result<void> {
    log.record(progress);
    return {};
  };
  for (int i = 2; i < argc; ++i) {
    if (auto done = vl::download_prefix(argv[i], argv[1], std::nullopt, record, {}); !done) {
      std::fprintf(stderr, "download_bench: %s: %s\n", argv[i], done.error().message.c_str());
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  log.print(seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime), idle_rss, status_kib("VmHWM:"));
  return 0;
}
