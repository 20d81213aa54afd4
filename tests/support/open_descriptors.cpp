#include "support/open_descriptors.h"

#include <fstream>
#include <thread>

namespace vl::test {

namespace fs = std::filesystem;

// REPORT_DESCRIPTORS_PATH is set by the build.
fs::path report_descriptors_program() { return REPORT_DESCRIPTORS_PATH; }

std::optional<std::set<std::string>> read_descriptor_report(const fs::path& report, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms; a report that cannot be opened yet is simply tried again. With a zero limit
  // the loop never runs and nullopt comes back.
  while (std::chrono::steady_clock::now() < deadline) {
    // The program renames a finished report into place.
    if (std::ifstream in(report); in) {
      std::set<std::string> open;
      for (std::string line; std::getline(in, line);) open.insert(line);
      return open;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace vl::test
