// One download part against the fake S3: the bytes of a slow peer reach the file, each with its
// event, as they arrive; `current` is the file's length as written; a body that ends early leaves
// what arrived on disk, reported, with no space held past it; and a body longer than its listed
// size fails without more of it written.
#include "app/download.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "aws/s3_client.h"
#include "aws/s3_config.h"
#include "support/fake_s3.h"
#include "support/runner_client.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeS3;
using test::HttpRequest;
using test::HttpResponse;

const std::string PREFIX = "applications/demo/x86_64-pc-windows-msvc/1.0.0/app/";
const std::string KEY = PREFIX + "lib/data.bin";

std::shared_ptr<S3Client> client_of(const FakeS3& s3) {
  auto config = std::make_shared<S3ClientConfig>();
  config->bucket = "vorlenix-applications-delivery";
  config->endpoint = s3.endpoint();
  config->path_style = true;
  config->max_attempts = 1;
  return std::make_shared<S3Client>(std::move(config));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 4099);
  return bytes;
}

// The events of a part, and the file's length on disk as each of them was raised.
class EventLog {
 public:
  ProgressCallback callback(const fs::path& file) {
    return [this, file](const DownloadProgress& progress) -> Result<void> {
      struct stat info {};
      const auto on_disk = ::stat(file.c_str(), &info) == 0 ? info.st_size : -1;
      std::lock_guard lock(mutex_);
      events_.push_back(progress);
      on_disk_.push_back(on_disk);
      changed_.notify_all();
      return {};
    };
  }
  // Waits (at most ten seconds) for an event that reports `current`.
  bool wait_for_current(std::int64_t current) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !events_.empty() && events_.back().current >= current; });
  }
  std::vector<DownloadProgress> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::int64_t> on_disk() {
    std::lock_guard lock(mutex_);
    return on_disk_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DownloadProgress> events_;
  std::vector<std::int64_t> on_disk_;
};

class DownloadTest : public ::testing::Test {
 protected:
  FakeS3 s3;
  test::ScratchDir scratch;
  fs::path destination = scratch / "Demo.app";
  fs::path file = destination / "lib/data.bin";
  EventLog log;

  Result<void> download(std::stop_token stop = {}, std::optional<std::int64_t> listed_size = std::nullopt) {
    return download_part({KEY}, {listed_size}, client_of(s3), PREFIX, destination, log.callback(file),
                         std::move(stop));
  }
};

TEST_F(DownloadTest, ASlowPeersBytesReachTheFileAsTheyArriveEachWithItsEvent) {
  // Large enough to be reserved on disk whole. The peer sends the next piece only once an event
  // has reported the one before.
  constexpr std::size_t PIECE = 300 << 10;
  const std::string body = patterned(5 * PIECE);
  s3.set_override([&](const HttpRequest&) {
    return std::optional(HttpResponse{.body = body, .chunk_size = PIECE, .after_chunk = [&](std::size_t sent) {
                                        log.wait_for_current(static_cast<std::int64_t>(sent));
                                      }});
  });
  ASSERT_TRUE(download().has_value());

  const auto events = log.events();
  const auto on_disk = log.on_disk();
  ASSERT_FALSE(events.empty());
  std::set<std::int64_t> reported;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].file, KEY);
    EXPECT_EQ(events[i].total, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(on_disk[i], events[i].current) << "current is the file's length on disk, not its reserved length";
    if (i > 0) EXPECT_GT(events[i].current, events[i - 1].current);
    reported.insert(events[i].current);
  }
  for (std::size_t sent = PIECE; sent <= body.size(); sent += PIECE)
    EXPECT_TRUE(reported.contains(static_cast<std::int64_t>(sent))) << "no event reported the " << sent << " bytes that came";
  EXPECT_TRUE(read_all(file) == body);
}

TEST_F(DownloadTest, ABodyThatEndsEarlyLeavesWhatArrivedReportedAndHoldsNoSpacePastIt) {
  const std::string body = patterned(4 << 20);  // stated whole
  struct Case {
    const char* name;
    bool stop;  // else the connection is cut
    std::string error;
  } cases[] = {
      {"stopped", true, "request was cancelled"},
      {"cut off", false, "response body stream failed: transfer closed with "},
  };
  for (const auto& c : cases) {
    fs::remove_all(destination);
    std::stop_source stop;
    s3.set_override([&](const HttpRequest&) {
      HttpResponse answer{.body = body, .chunk_size = 256 << 10};
      if (!c.stop) answer.cut_after = 1 << 20;
      answer.after_chunk = [&](std::size_t sent) {
        if (!c.stop || sent != (1 << 20)) return;  // once, at the first mebibyte
        log.wait_for_current(static_cast<std::int64_t>(sent));
        stop.request_stop();
      };
      return std::optional(answer);
    });
    const auto result = download(stop.get_token());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message.rfind(c.error, 0), 0u) << c.name << ": " << result.error().message;

    const auto events = log.events();
    ASSERT_FALSE(events.empty()) << c.name;
    const auto on_disk = read_all(file);
    EXPECT_GE(on_disk.size(), 1u << 20) << c.name;
    EXPECT_EQ(static_cast<std::int64_t>(on_disk.size()), events.back().current) << c.name << ": the last bytes were reported";
    EXPECT_TRUE(on_disk == body.substr(0, on_disk.size())) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_LT(info.st_blocks * 512, static_cast<blkcnt_t>(on_disk.size() + (1 << 20)))
        << c.name << ": space past the written bytes stays taken";
  }
}

// The listing says how long the object is; a body that runs past that (the object changed, or the
// peer lies) fails, and the file never holds more than the listed size. A body within it is
// written whole, whatever the answer states or leaves out.
TEST_F(DownloadTest, ABodyLongerThanItsListedSizeFailsWithTheFileHeldToThatSize) {
  constexpr std::int64_t LISTED = 1 << 20;
  const std::string listed_body = patterned(LISTED);
  const std::string longer = longer_than_listed_text(KEY, LISTED);
  struct Case {
    const char* name;
    HttpResponse answer;
    std::optional<std::int64_t> listed;
    std::string error;  // empty: the download succeeds with the listed body
    bool file_made;
  };
  const std::vector<Case> cases{
      {"as listed", {.body = listed_body}, LISTED, "", true},
      {"as listed, chunked", {.body = listed_body, .chunk_size = 100'000, .chunked = true}, LISTED, "", true},
      {"as listed, close-delimited", {.body = listed_body, .omit_content_length = true}, LISTED, "", true},
      {"states more than listed",
       {.body = listed_body + "x", .chunk_size = 100'000}, LISTED, longer, false},
      {"endless, stated a terabyte", {.body = "x", .endless_body = true}, LISTED, longer, false},
      {"endless, chunked", {.body = patterned(64 << 10), .repeat_body = true, .chunked = true}, LISTED, longer, true},
      {"endless, close-delimited",
       {.body = patterned(64 << 10), .omit_content_length = true, .repeat_body = true}, LISTED, longer, true},
      {"one byte over, close-delimited", {.body = listed_body + "x", .omit_content_length = true}, LISTED, longer,
       true},
      {"no listed size", {.body = listed_body}, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(destination);
    s3.set_override([&](const HttpRequest&) { return std::optional(c.answer); });
    const auto started = std::chrono::steady_clock::now();
    const auto result = download({}, c.listed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      EXPECT_TRUE(read_all(file) == listed_body) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
    EXPECT_EQ(fs::exists(file), c.file_made) << c.name;
    if (!fs::exists(file)) continue;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_LE(info.st_size, LISTED) << c.name;
    EXPECT_LE(info.st_blocks * 512, LISTED + 4096) << c.name << ": blocks held past the listed size";
    std::string sent;  // what the peer sent first, as far as the file may reach
    while (sent.size() < static_cast<std::size_t>(info.st_size)) sent += c.answer.body;
    EXPECT_TRUE(read_all(file) == sent.substr(0, static_cast<std::size_t>(info.st_size))) << c.name;
  }
}

}  // namespace
}  // namespace vl
