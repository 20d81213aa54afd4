// The integrity check (verify_installed_files, which reads and digests every listed file) on a
// multi-file install, timed once per call so that a benchmark can interleave it with `sha256sum`
// on the same files.
//
//   hash_bench prepare DATA_DIR SOURCE_DIR   install every file below SOURCE_DIR (hard links where
//                                            they can be made) with a meta.json that lists them
//   hash_bench verify DATA_DIR [one-core]    one check; one-core pins the process to the core it
//                                            runs on, which gives the check's single-thread figure
//
// Prints one JSON line: seconds, bytes, files and the check's answer.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/local_store.h"
#include "app/record_text.h"
#include "app/record_text.h"
#include "core/app_data_dir.h"
#include "utils/sha256.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* APP_ID = "bench";
constexpr const char* VERSION = "1";

fs::path program_dir(const fs::path& data_dir) { return data_dir / "applications" / APP_ID / "Bench.app"; }

int prepare(const fs::path& data_dir, const fs::path& source) {
  const fs::path programs = program_dir(data_dir);
  fs::remove_all(programs.parent_path());  // only the bench application, whatever else the folder holds
  fs::create_directories(programs);
  vl::ApplicationLocalMeta meta{APP_ID, "Bench", VERSION, {}, {}};
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().lexically_relative(source).generic_string();
    const fs::path target = programs / name;
    fs::create_directories(target.parent_path());
    std::error_code ec;
    fs::create_hard_link(entry.path(), target, ec);
    if (ec) fs::copy_file(entry.path(), target);
    auto digest = vl::sha256_of_file(target);
    if (!digest) {
      std::fprintf(stderr, "hash_bench: %s: %s\n", target.c_str(), digest.error().message.c_str());
      return 1;
    }
    meta.files.push_back({name, *digest, entry.file_size()});
  }
  std::FILE* out = std::fopen((data_dir / "applications" / APP_ID / "meta.json").c_str(), "wb");
  const bool written = out && vl::application_local_meta_to_json(meta, out).has_value();
  if (out) std::fclose(out);
  return written ? 0 : 1;
}

int verify(const fs::path& data_dir, bool one_core) {
  if (one_core) {
    cpu_set_t only{};
    CPU_ZERO(&only);
    CPU_SET(sched_getcpu(), &only);
    sched_setaffinity(0, sizeof only, &only);
  }
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(program_dir(data_dir))) {
    if (!entry.is_regular_file()) continue;
    bytes += entry.file_size();
    ++files;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool up_to_date = vl::verify_installed_files(APP_ID, VERSION, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"seconds\":%.4f,\"bytes\":%ju,\"files\":%zu,\"up_to_date\":%s}\n", seconds, bytes, files,
              up_to_date ? "true" : "false");
  return up_to_date ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 2 ? argv[1] : "";
  if (mode.empty() || (mode == "prepare" && argc != 4) || (mode == "verify" && argc != 3 && argc != 4)) {
    std::fprintf(stderr, "usage: hash_bench prepare DATA_DIR SOURCE_DIR | hash_bench verify DATA_DIR [one-core]\n");
    return 2;
  }
  const fs::path data_dir = fs::absolute(argv[2]);
  vl::APP_DATA_DIR.set(data_dir);
  if (mode == "prepare") return prepare(data_dir, argv[3]);
  if (mode == "verify") return verify(data_dir, argc == 4 && std::string_view(argv[3]) == "one-core");
  return 2;
}
