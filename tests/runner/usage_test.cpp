// Usage reports as a start sends them: the identifier file, the report request, and the one line
// printed when a report fails, through the command runner against the fake web service.
#include <chrono>
#include <regex>

#include "runner/install_fixture.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string QUIET_PROGRAM = "#!/bin/sh\nexit 0\n";
const std::string FAILED_LINE = "Failed to send launch log: ";

class UsageReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto app = runner_data_dir(scratch_) / ("applications/" + APP_ID);
    fs::create_directories(app / "Demo.app");
    std::ofstream(app / "Demo.app" / "Demo.exe", std::ios::binary) << QUIET_PROGRAM;
    std::ofstream(app / "meta.json") << local_meta_text(APP_ID, "Demo", "1.0.0", {{"Demo.exe", QUIET_PROGRAM}}, {});
  }

  std::unique_ptr<Runner> start(const std::string& timeout_ms = "5000") const {
    auto options = standard_runner_options(scratch_);
    options.args = service_.runner_args();
    options.args.insert(options.args.end(), {"--service-timeout-ms", timeout_ms});
    return std::make_unique<Runner>(options);
  }

  fs::path usage_file() const { return runner_data_dir(scratch_) / "usage.json"; }

  ScratchDir scratch_;
  FakeService service_;
};

TEST_F(UsageReportTest, IdentifierIsMadeOnceAndSentWithEveryStartAcrossRestarts) {
  auto runner = start();
  ASSERT_EQ(runner->call("launch_application", {{"appId", APP_ID}})["ok"], nullptr);
  const std::string bytes = read_file(usage_file());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      bytes, match, std::regex("\\{\n  \"usage_id\": \"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\"\n\\}")))
      << bytes;
  EXPECT_EQ(runner->finish(), 0);

  runner = start();
  ASSERT_EQ(runner->call("launch_application", {{"appId", APP_ID}})["ok"], nullptr);
  EXPECT_EQ(runner->finish(), 0);
  EXPECT_EQ(read_file(usage_file()), bytes);
  EXPECT_TRUE(runner->other_lines().empty());

  const auto reports = service_.requests_to(FakeService::USAGE_PATH);
  ASSERT_EQ(reports.size(), 2u);
  const std::string body = "{\"id\":\"" + match[1].str() + "\",\"productId\":\"" + APP_ID + "\",\"type\":\"launch\"}";
  for (const auto& report : reports) {
    EXPECT_EQ(report.method, "POST");
    EXPECT_EQ(report.header("Content-Type"), "application/json");
    EXPECT_EQ(report.header("Cookie"), "");
    EXPECT_EQ(report.body, body);
  }
}

TEST_F(UsageReportTest, UnreadableIdentifierFilePrintsTheLineAndTheStartStillSucceeds) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string text;  // after the fixed words; empty: any text
  };
  const std::vector<Case> cases{
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"an empty file", [](const fs::path& p) { std::ofstream(p) << ""; }, ""},
      {"no usage_id", [](const fs::path& p) { std::ofstream(p) << R"({"id":"x"})"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(usage_file());
    c.make(usage_file());
    auto runner = start();
    EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}})["ok"], nullptr);
    EXPECT_EQ(runner->finish(), 0);
    const auto lines = runner->other_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(FAILED_LINE)) << lines[0];
    EXPECT_GT(lines[0].size(), FAILED_LINE.size()) << lines[0];
    if (!c.text.empty()) EXPECT_EQ(lines[0], FAILED_LINE + c.text);
    EXPECT_TRUE(service_.usage_logs().empty());
  }
  EXPECT_EQ(read_file(usage_file()), R"({"id":"x"})") << "an existing file is never replaced";
}

TEST_F(UsageReportTest, AnyAnswerCountsWhileASilentServiceIsBoundedByTheTimeOut) {
  service_.answer(std::string(FakeService::USAGE_PATH), HttpResponse{.status = 500, .body = "down"});
  auto runner = start();
  EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}})["ok"], nullptr);
  EXPECT_EQ(runner->finish(), 0);
  EXPECT_TRUE(runner->other_lines().empty());

  service_.answer(std::string(FakeService::USAGE_PATH), HttpResponse{.never_answer = true});
  runner = start("500");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}}, 20s)["ok"], nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(runner->finish(), 0);
  const auto lines = runner->other_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(FAILED_LINE + "Operation timed out")) << lines[0];
}

}  // namespace
}  // namespace vl::test
