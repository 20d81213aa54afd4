// The prefix download under faults the real S3 server cannot make: the lowest failing part
// decides, the others are stopped, and nothing is written or reported after the answer.
#include <atomic>
#include <chrono>
#include <thread>

#include "runner/install_fixture.h"
#include "support/fake_s3.h"
#include "support/wait_until.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class DownloadFaultsTest : public ::testing::Test {
 protected:
  // Before the servers: their handler threads read it until the servers have stopped.
  const std::string prefix = "applications/" + APP_ID + "/" + TRIPLE + "/1.0.0/app/";

  FakeS3 s3;
  FakeService service;
  ScratchDir scratch;
  std::unique_ptr<Runner> runner;

  // Four files, one per part, in listing order a.bin, b.bin, c.bin, d.bin.
  void SetUp() override {
    nlohmann::json files = nlohmann::json::array();
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
      const std::string bytes(200'000, name[0]);
      s3.put_object(prefix + name, bytes);
      files.push_back({{"path", name}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
    }
    s3.put_object("applications/" + APP_ID + "/" + TRIPLE + "/meta.json",
                  json{{"id", APP_ID},
                       {"display_name", "Demo"},
                       {"latest_version", "1.0.0"},
                       {"versions", {{{"version", "1.0.0"}, {"files", files}, {"assets", json::array()}}}}}
                      .dump());
    auto options = standard_runner_options(scratch);
    options.env["AWS_ENDPOINT_URL_S3"] = s3.endpoint();
    options.env["AWS_MAX_ATTEMPTS"] = "1";
    options.args = service.runner_args();
    runner = std::make_unique<Runner>(options);
    runner->wait_s3();
  }

  // Serves the named object slowly, so that its part is still running when another fails.
  static HttpResponse trickle(std::string body) {
    HttpResponse slow;
    slow.body = std::move(body);
    slow.chunk_size = 4096;
    slow.chunk_delay = 50ms;
    return slow;
  }

  // Whether any event follows the answer line of `id`, once all the runner's work has ended.
  bool event_after_answer(int id) {
    runner->wait_idle();
    bool answered = false;
    for (const auto& line : runner->stdout_lines()) {
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_object()) continue;
      if (parsed.contains("id") && parsed["id"] == id) answered = true;
      else if (answered && parsed.contains("event")) return true;
    }
    return false;
  }
};

TEST_F(DownloadFaultsTest, AFailingFirstPartStopsTheOthersBeforeTheAnswer) {
  s3.set_override([this](const HttpRequest& request) -> std::optional<HttpResponse> {
    auto key = s3.key_of(request);
    if (key == prefix + "a.bin") {
      // The other parts start writing first.
      EXPECT_TRUE(wait_until([this] { return !runner->events().empty(); }, 20s)) << "no part wrote";
      return FakeS3::error_response(403, "AccessDenied");
    }
    if (key == prefix + "c.bin") return trickle(std::string(200'000, 'c'));
    return std::nullopt;
  });
  const auto started = std::chrono::steady_clock::now();
  const int id = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  EXPECT_EQ(runner->answer(id)["err"], "service error");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the slow part was not stopped";
  EXPECT_FALSE(event_after_answer(id));
  EXPECT_FALSE(fs::exists(runner_data_dir(scratch) / ("applications/" + APP_ID) / "meta.json"));
}

TEST_F(DownloadFaultsTest, ALaterPartFailureWaitsForTheEarlierPartsAndTheNextInstallWorks) {
  std::atomic<bool> fail_d{true};
  s3.set_override([&](const HttpRequest& request) -> std::optional<HttpResponse> {
    auto key = s3.key_of(request);
    if (key == prefix + "d.bin" && fail_d) return FakeS3::error_response(500, "InternalError");
    if (key == prefix + "a.bin") return trickle(std::string(200'000, 'a'));
    return std::nullopt;
  });
  const int id = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  EXPECT_EQ(runner->answer(id)["err"], "service error");
  // Part 1 was awaited to its end before part 4's failure was answered.
  const auto program = runner_data_dir(scratch) / ("applications/" + APP_ID) / "Demo.app";
  EXPECT_EQ(fs::file_size(program / "a.bin"), 200'000u);
  EXPECT_FALSE(event_after_answer(id));

  fail_d = false;
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}})["ok"], nullptr);
  EXPECT_EQ(runner->call("get_application_local_meta", {{"appId", APP_ID}})["ok"]["version"], "1.0.0");
}

TEST_F(DownloadFaultsTest, ABodyCutShortFailsThePartAndLeavesWhatWasWritten) {
  s3.set_override([this](const HttpRequest& request) -> std::optional<HttpResponse> {
    if (s3.key_of(request) != prefix + "b.bin") return std::nullopt;
    HttpResponse cut;
    cut.body = std::string(200'000, 'b');
    cut.cut_after = 50'000;
    return cut;
  });
  auto reply = runner->call("install_application", {{"appId", APP_ID}});
  ASSERT_TRUE(reply.contains("err"));
  EXPECT_FALSE(reply["err"].get<std::string>().empty());
  EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], false);
}

TEST_F(DownloadFaultsTest, KeysThatLeadOutsideTheProgramFolderWriteNothing) {
  s3.put_object(prefix + "../../../escaped.bin", "outside");
  auto reply = runner->call("install_application", {{"appId", APP_ID}});
  ASSERT_TRUE(reply.contains("err"));
  EXPECT_NE(reply["err"].get<std::string>().find("outside the destination"), std::string::npos) << reply.dump();
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path()))
    EXPECT_NE(entry.path().filename(), "escaped.bin") << entry.path();
}

}  // namespace
}  // namespace vl::test
