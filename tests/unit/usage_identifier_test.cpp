// The usage identifier made by many first reports at once: one of them makes "usage.json", and
// every report, the makers' included, goes out with the identifier that the file keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_data_dir.h"
#include "usage/usage_log.h"

namespace vl {
namespace {

namespace fs = std::filesystem;

TEST(UsageIdentifierTest, FirstReportsAtOnceAllUseTheStoredIdentifier) {
  // APP_DATA_DIR is written once per process: whichever test came first chose the folder.
  APP_DATA_DIR.set(fs::path(TEST_SCRATCH_ROOT) / ("usage-unit-" + std::to_string(::getpid())));
  const fs::path dir = *APP_DATA_DIR.get();
  for (int round = 0; round < 20; ++round) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::atomic<bool> go{false};
    std::vector<std::string> ids(16);
    std::vector<std::thread> reports;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      reports.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        ids[i] = get_usage_id().value_or("failed");
      });
    }
    go = true;
    for (auto& report : reports) report.join();

    std::ifstream in(dir / "usage.json");
    std::stringstream stored;
    stored << in.rdbuf();
    ASSERT_EQ(stored.str().size(), 56u) << "round " << round;
    const auto kept = nlohmann::json::parse(stored.str())["usage_id"].get<std::string>();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{kept}) << "round " << round;
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename(), "usage.json") << "round " << round << ": a temporary file stayed";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vl
