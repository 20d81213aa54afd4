// Downloads one key prefix of the delivery bucket with the launcher's own download_prefix and
// prints one JSON line: seconds, bytes, progress events, events per second, idle and peak RSS.
//   download_bench PREFIX DESTINATION      (AWS_ENDPOINT_URL_S3 names the bucket's server)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/download.h"
#include "aws/init_s3_client.h"

namespace {

long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download_bench PREFIX DESTINATION\n");
    return 2;
  }
  vl::init_s3_client(vl::build_settings());
  if (vl::S3_CLIENT.get() == nullptr) {
    std::fprintf(stderr, "download_bench: no object-store client (check the AWS settings)\n");
    return 1;
  }
  const long idle_rss = current_rss_kib();
  std::atomic<long> events{0};
  std::atomic<std::int64_t> bytes{0};
  const vl::ProgressCallback count = [&](const vl::DownloadProgress& progress) -> vl::Result<void> {
    ++events;
    if (progress.current == progress.total) bytes += progress.total;
    return {};
  };
  const auto start = std::chrono::steady_clock::now();
  auto done = vl::download_prefix(argv[1], argv[2], std::nullopt, count, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "download_bench: %s\n", done.error().message.c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"seconds\":%.3f,\"bytes\":%lld,\"events\":%ld,\"events_per_second\":%.0f,\"idle_rss_kib\":%ld,"
              "\"peak_rss_kib\":%ld}\n",
              seconds, static_cast<long long>(bytes.load()), events.load(), events.load() / seconds, idle_rss,
              usage.ru_maxrss);
  return 0;
}
