// Throughput of the integrity check (verify_installed_files, which streams every listed file
// through SHA-256) against `sha256sum` on the same files, both from the page cache. Prints both
// rates and their ratio; the goal is a ratio of at least 0.9.
//
//   hash_bench [total MiB = 2048] [files = 4]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/local_store.h"
#include "app/record_text.h"
#include "lib/app_data_dir.h"
#include "utils/sha256.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ROUNDS = 3;

void write_random_file(const fs::path& path, std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < bytes;) {
    for (auto& word : block) word = random();
    const std::size_t n = std::min(bytes - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class Work>
double best_seconds(Work work) {
  double best = 1e300;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const int file_count = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::size_t file_bytes = total_mib * (1 << 20) / static_cast<std::size_t>(file_count);

  char pattern[] = "/tmp/hash-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path data_dir = pattern;
  vl::APP_DATA_DIR.set(data_dir);
  const fs::path app_dir = data_dir / "applications/bench";
  const fs::path program_dir = app_dir / "Bench.app";
  fs::create_directories(program_dir);

  std::printf("writing %d files of %zu MiB\n", file_count, file_bytes >> 20);
  vl::ApplicationLocalMeta meta{"bench", "Bench", "1", {}, {}};
  std::string file_list;
  for (int i = 0; i < file_count; ++i) {
    const std::string name = "part-" + std::to_string(i) + ".bin";
    write_random_file(program_dir / name, file_bytes, static_cast<std::uint64_t>(i) + 1);
    meta.files.push_back({name, vl::sha256_of_file(program_dir / name).value(), file_bytes});
    file_list += " '" + (program_dir / name).string() + "'";
  }
  std::FILE* out = std::fopen((app_dir / "meta.json").c_str(), "wb");
  if (!out || !vl::application_local_meta_to_json(meta, out)) return 1;
  std::fclose(out);

  // Both sides read from the page cache; the first pass of each warms it.
  bool all_match = true;
  const double ours = best_seconds([&] { all_match = all_match && vl::verify_installed_files("bench", "1"); });
  int sha256sum_status = 0;
  const double theirs = best_seconds([&] { sha256sum_status |= run("sha256sum" + file_list + " > /dev/null"); });
  fs::remove_all(data_dir);

  if (!all_match || sha256sum_status != 0) {
    std::fprintf(stderr, "hash_bench: the check failed (%d) or sha256sum failed (%d)\n", all_match, sha256sum_status);
    return 1;
  }
  const double mib = static_cast<double>(file_bytes) * file_count / (1 << 20);
  std::printf("verify_installed_files: %8.1f MiB/s\n", mib / ours);
  std::printf("sha256sum:              %8.1f MiB/s\n", mib / theirs);
  std::printf("ratio (ours / sha256sum): %.2f (goal >= 0.90)\n", theirs / ours);
  return 0;
}
