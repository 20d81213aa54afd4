#include "support/open_descriptors.h"

#include <fstream>
#include <thread>

namespace vl::test {

namespace fs = std::filesystem;

std::optional<pid_t> read_pid_file(const fs::path& pid_file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(pid_file);
    std::string line;
    if (std::getline(in, line) && !in.eof()) return static_cast<pid_t>(std::stol(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<std::set<std::string>> descriptors_once_running(pid_t pid, const std::string& program_name,
                                                              std::chrono::milliseconds limit) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::read_symlink(proc / "exe", ec).filename() == program_name) {
      std::set<std::string> open;
      for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
        open.insert(entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), ec).string());
      }
      return open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace vl::test
