// Usage reports as a start sends them: the identifier file, the report request, and the one line
// printed when a report fails, through the command runner against the fake web service.
#include <sys/stat.h>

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
      {"a NUL and text after the object",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary) << R"({"usage_id":"u"})" << std::string("\0junk", 5); },
       "parse error at line 1, column 17: a NUL byte is not JSON"},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "Not a regular file"},
      {"larger than any identifier file",
       [](const fs::path& p) { std::ofstream(p) << R"({"usage_id":"u","pad":")" << std::string(70000, 'p') << "\"}"; },
       "File is larger than 65536 bytes"},
      {"no usage_id", [](const fs::path& p) { std::ofstream(p) << R"({"id":"x"})"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(usage_file());
    c.make(usage_file());
    auto runner = start();
    EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}}, 10s)["ok"], nullptr);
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

// A link named "usage.json" is read through; one that leads nowhere is replaced by a new
// identifier file, never written through. The link's target stays as it was either way.
TEST_F(UsageReportTest, ALinkAtTheNameIsReadThroughOrReplacedButNeverWrittenThrough) {
  const fs::path target = runner_data_dir(scratch_) / "elsewhere.json";
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to an identifier file");
    fs::remove(usage_file());
    fs::remove(target);
    if (!dangling) std::ofstream(target) << R"({"usage_id":"through-the-link"})";
    fs::create_symlink(target, usage_file());
    service_.clear_requests();

    auto runner = start();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}})["ok"], nullptr);
    EXPECT_EQ(runner->finish(), 0);
    EXPECT_TRUE(runner->other_lines().empty());

    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(usage_file())), dangling);
    if (dangling) EXPECT_EQ(read_file(usage_file()).size(), 56u);
    EXPECT_EQ(fs::exists(target) ? read_file(target) : "-", dangling ? "-" : R"({"usage_id":"through-the-link"})");
    const auto logs = service_.usage_logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]["id"], json::parse(read_file(usage_file()))["usage_id"]);
    if (!dangling) EXPECT_EQ(logs[0]["id"], "through-the-link");
    EXPECT_EQ(logs[1]["id"], logs[0]["id"]);
  }
}

// A hostile service's endless answers hold no report: the body of the answer is never read, and
// what curl drains from a redirect it follows ends at the client's limit.
TEST_F(UsageReportTest, EndlessAnswersEndAtOnce) {
  struct Row {
    std::string what;
    HttpResponse answer;
    std::string line;  // "" when the report counts as sent
  };
  const std::vector<Row> rows{
      {"endless answer", {.status = 200, .endless_body = true}, ""},
      {"redirect with an endless body", {.status = 307, .headers = {{"Location", "/elsewhere"}}, .endless_body = true},
       FAILED_LINE + "response body is larger than 1048576 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    service_.answer(std::string(FakeService::USAGE_PATH), row.answer);
    auto runner = start("120000");
    EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}}, 20s).value("ok", json("no answer")), nullptr);
    EXPECT_EQ(runner->finish(), 0);
    EXPECT_EQ(runner->other_lines(), row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line});
  }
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
