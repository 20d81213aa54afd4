#include "usage/usage_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/app_data_dir.h"
#include "support/fake_service.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using test::HttpResponse;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// APP_DATA_DIR is written once per process; every test starts from an empty folder.
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    APP_DATA_DIR.set(fs::path(TEST_SCRATCH_ROOT) / ("usage-unit-" + std::to_string(::getpid())));
    dir_ = *APP_DATA_DIR.get();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_.service_base = service_.base_url();
    settings_.callback_url = service_.callback_url();
    settings_.service_connect_timeout_ms = 2000;
    settings_.service_total_timeout_ms = 2000;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path usage_file() const { return dir_ / "usage.json"; }

  fs::path dir_;
  FakeService service_;
  Settings settings_ = build_settings();
};

TEST_F(UsageTest, FirstReportMakesTheFileAndLaterReportsReuseIt) {
  ASSERT_TRUE(post_usage_log(settings_, "vorlenix-qx-alpha", "install", {}));

  const std::string bytes = read_bytes(usage_file());
  EXPECT_EQ(bytes.size(), 56u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      bytes, match,
      std::regex("\\{\n  \"usage_id\": \"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\"\n\\}")))
      << bytes;
  const std::string id = match[1];

  struct stat before{};
  ::stat(usage_file().c_str(), &before);
  ASSERT_TRUE(post_usage_log(settings_, "other-app", "launch", {}));
  struct stat after{};
  ::stat(usage_file().c_str(), &after);
  EXPECT_EQ(read_bytes(usage_file()), bytes);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  const auto requests = service_.requests_to(FakeService::USAGE_PATH);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"id\":\"" + id + "\",\"productId\":\"vorlenix-qx-alpha\",\"type\":\"install\"}");
  EXPECT_EQ(requests[1].body, "{\"id\":\"" + id + "\",\"productId\":\"other-app\",\"type\":\"launch\"}");
  EXPECT_EQ(requests[0].header("Cookie"), "");
}

TEST_F(UsageTest, ExistingFileDecidesTheIdentifierOrTheFailure) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> sent_id;  // nullopt: the report fails and nothing is sent
  };
  const std::vector<Case> cases{
      {"further members", R"({"other":"x","usage_id":"id-1","z":""})", "id-1"},
      {"not a UUID", " \t\r\n{\"usage_id\":\"not a uuid \\u00e9\"}\n ", "not a uuid \xc3\xa9"},
      {"last duplicate wins", R"({"usage_id":"first","usage_id":"second"})", "second"},
      {"empty", "", std::nullopt},
      {"number member", R"({"usage_id":"id","n":5})", std::nullopt},
      {"no usage_id", R"({"id":"x"})", std::nullopt},
      {"trailing text", R"({"usage_id":"id"} x)", std::nullopt},
      {"array", R"(["id"])", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"usage_id\":\"id\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    write_bytes(usage_file(), c.content);
    auto sent = post_usage_log(settings_, "app", "launch", {});
    EXPECT_EQ(sent.has_value(), c.sent_id.has_value()) << (sent ? "" : sent.error().message);
    const auto logs = service_.usage_logs();
    if (c.sent_id) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0]["id"], *c.sent_id);
    } else {
      EXPECT_TRUE(logs.empty());
      EXPECT_FALSE(sent.error().message.empty());
    }
    EXPECT_EQ(read_bytes(usage_file()), c.content) << "the file is never rewritten";
  }
}

TEST_F(UsageTest, FolderNamedUsageJsonFailsWithTheSystemText) {
  fs::create_directory(usage_file());
  auto sent = post_usage_log(settings_, "app", "install", {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Is a directory");
  EXPECT_TRUE(fs::is_directory(usage_file()));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(UsageTest, AnyAnswerCountsAsSentAndRedirectsAreFollowed) {
  service_.answer(std::string(FakeService::USAGE_PATH), HttpResponse{.status = 500, .body = "oops"});
  EXPECT_TRUE(post_usage_log(settings_, "app", "install", {}));

  // The body is never read: an answer whose body is cut short still counts.
  service_.answer(std::string(FakeService::USAGE_PATH), HttpResponse{.status = 200, .body = "0123456789", .cut_after = 2});
  EXPECT_TRUE(post_usage_log(settings_, "app", "install", {}));

  service_.answer(std::string(FakeService::USAGE_PATH),
                  HttpResponse{.status = 307, .headers = {{"Location", "/moved/usage"}}});
  service_.clear_requests();
  EXPECT_TRUE(post_usage_log(settings_, "app", "install", {}));
  auto moved = service_.requests_to("/moved/usage");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "POST");
  EXPECT_EQ(moved[0].body, service_.requests_to(FakeService::USAGE_PATH).at(0).body);
}

TEST_F(UsageTest, RedirectLoopFailsAfterTenHops) {
  service_.answer(std::string(FakeService::USAGE_PATH),
                  HttpResponse{.status = 307, .headers = {{"Location", std::string(FakeService::USAGE_PATH)}}});
  auto sent = post_usage_log(settings_, "app", "install", {});
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("redirect"), std::string::npos) << sent.error().message;
  EXPECT_EQ(service_.requests_to(FakeService::USAGE_PATH).size(), 11u);
}

TEST_F(UsageTest, UnreachableOrSilentServiceFailsInBoundedTime) {
  settings_.service_total_timeout_ms = 500;
  service_.answer(std::string(FakeService::USAGE_PATH), HttpResponse{.never_answer = true});
  const auto start = std::chrono::steady_clock::now();
  auto sent = post_usage_log(settings_, "app", "launch", {});
  EXPECT_FALSE(sent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  Settings closed = settings_;
  {
    FakeService gone;
    closed.service_base = gone.base_url();
  }
  sent = post_usage_log(closed, "app", "launch", {});
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("127.0.0.1"), std::string::npos) << sent.error().message;
}

TEST(UsageLogJsonTest, CompactWithKeysInOrderAndEscapedValues) {
  EXPECT_EQ(write_usage_log_json({.id = "i", .productId = "a\"b\\c\n", .type = "launch"}),
            R"({"id":"i","productId":"a\"b\\c\n","type":"launch"})");
  auto parsed = nlohmann::json::parse(write_usage_log_json({.id = "x", .productId = "q\"uote", .type = "install"}));
  EXPECT_EQ(parsed["productId"], "q\"uote");
}

}  // namespace
}  // namespace vl
