// Downloads key prefixes of the delivery bucket, one after another, with the launcher's own
// download_prefix, and prints one JSON line: seconds, bytes, files, progress events and their
// rate, the gaps between a file's events (from the start to its first event, then between its
// events: longest and median), and the process's RSS before the download and at its peak.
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
#include <vector>

#include "app/download.h"
#include "aws/init_s3_client.h"

namespace {

using Clock = std::chrono::steady_clock;

long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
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
    auto& file = files_[progress.file];
    file.gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - file.last_event.value_or(start_)).count());
    file.last_event = now;
    if (progress.current == progress.total) bytes_ += progress.total;
  }

  void print(double seconds, long idle_rss_kib, long peak_rss_kib) const {
    std::vector<double> gaps;
    for (const auto& [key, file] : files_) gaps.insert(gaps.end(), file.gaps_ms.begin(), file.gaps_ms.end());
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    std::printf("{\"seconds\":%.3f,\"bytes\":%lld,\"files\":%zu,\"events\":%ld,\"events_per_second\":%.0f,"
                "\"gap_max_ms\":%.1f,\"gap_median_ms\":%.1f,\"idle_rss_kib\":%ld,\"peak_rss_kib\":%ld",
                seconds, bytes_, files_.size(), events_, static_cast<double>(events_) / seconds,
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
  long events_ = 0;
  long long bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: download_bench DESTINATION PREFIX...\n");
    return 2;
  }
  vl::init_s3_client();
  if (vl::S3_CLIENT.get() == nullptr) {
    std::fprintf(stderr, "download_bench: no object-store client (check the AWS settings)\n");
    return 1;
  }
  const long idle_rss = current_rss_kib();
  const auto start = Clock::now();
  EventLog log(start);
  const vl::ProgressCallback record = [&](const vl::DownloadProgress& progress) -> vl::Result<void> {
    log.record(progress);
    return {};
  };
  for (int i = 2; i < argc; ++i) {
    if (auto done = vl::download_prefix(argv[i], argv[1], std::nullopt, record); !done) {
      std::fprintf(stderr, "download_bench: %s: %s\n", argv[i], done.error().message.c_str());
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  log.print(seconds, idle_rss, usage.ru_maxrss);
  return 0;
}
