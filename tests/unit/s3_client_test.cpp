// The object-store client against our fake S3 (for what a real server will not do) and s3rver.
#include "aws/s3_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "aws/s3_config.h"
#include "support/fake_s3.h"
#include "support/s3rver.h"
#include "support/wait_until.h"
#include "support/xml_text.h"

namespace {

using namespace std::chrono_literals;
using vl::test::FakeS3;
using vl::test::HttpRequest;
using vl::test::HttpResponse;

const std::string BUCKET = "vorlenix-applications-delivery";

// A whole object body in memory.
vl::Result<std::string> get_object_bytes(const vl::S3Client& client, const std::string& key) {
  std::string body;
  const vl::ObjectBodySink collect{
      .on_start = [](std::int64_t) -> vl::Result<void> { return {}; },
      .on_chunk = [&](std::string_view chunk) -> vl::Result<void> {
        body.append(chunk);
        return {};
      },
  };
  if (auto got = client.get_object(key, collect); !got) return std::unexpected(got.error());
  return body;
}

// Settings for a path-style endpoint, with a stall time-out of one second.
std::shared_ptr<vl::S3ClientConfig> config_for(const std::string& endpoint, int max_attempts) {
  auto config = std::make_shared<vl::S3ClientConfig>();
  config->bucket = BUCKET;
  config->region = "ap-northeast-1";
  config->endpoint = endpoint;
  config->path_style = true;
  config->max_attempts = max_attempts;
  config->user_agent = "vorlenix-launcher-alpha/test app/unit-tests";
  config->connect_timeout = 5s;
  config->stall_timeout = 1s;
  return config;
}

std::shared_ptr<vl::S3Client> client_for(const std::string& endpoint, int max_attempts = 3,
                                         std::optional<std::string> ca_file = std::nullopt) {
  auto config = config_for(endpoint, max_attempts);
  config->ca_file = std::move(ca_file);
  return std::make_shared<vl::S3Client>(std::move(config));
}

// What a sink saw of one GetObject.
struct Received {
  int starts = 0;
  std::int64_t length = -1;
  std::string body;
  int chunks = 0;
};

vl::ObjectBodySink recording(Received& received) {
  return {
      .on_start = [&](std::int64_t length) -> vl::Result<void> {
        ++received.starts;
        received.length = length;
        return {};
      },
      .on_chunk = [&](std::string_view chunk) -> vl::Result<void> {
        ++received.chunks;
        received.body.append(chunk);
        return {};
      },
  };
}

// Answers with the scripted responses in turn, then normally.
FakeS3::Override scripted(std::vector<HttpResponse> responses, std::shared_ptr<std::atomic<int>> calls) {
  return [responses = std::move(responses), calls](const HttpRequest&) -> std::optional<HttpResponse> {
    const int index = (*calls)++;
    if (index < static_cast<int>(responses.size())) return responses[static_cast<std::size_t>(index)];
    return std::nullopt;
  };
}

class S3ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // The client honours proxy settings; these tests talk to 127.0.0.1 directly.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(name);
  }
  FakeS3 fake_;
};

TEST_F(S3ClientTest, EachKindOfFailureHasItsOwnText) {
  // A socket that is bound but never listens refuses every connection.
  int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  fake_.put_object("meta.json", "{}");
  const HttpResponse huge_header_line{.headers = {{"X-Padding", std::string(200 << 10, 'h')}}, .body = "{}"};
  struct Case {
    std::string name;
    std::string endpoint;
    std::optional<HttpResponse> answer;
    bool listing;
    std::string text;
  } cases[] = {
      {"unsupported scheme", "ftp://127.0.0.1:21", std::nullopt, false, "failed to construct request"},
      {"malformed endpoint", "http://127.0.0.1:99999", std::nullopt, true, "failed to construct request"},
      {"server never answers", fake_.endpoint(), HttpResponse{.never_answer = true}, false, "request has timed out"},
      {"connection refused", refused, std::nullopt, true, "dispatch failure"},
      {"listing is not XML", fake_.endpoint(), HttpResponse{.body = "<<<garbage"}, true, "response error"},
      {"listing is another document", fake_.endpoint(), HttpResponse{.body = "<Error/>"}, true, "response error"},
      {"answer is not HTTP", fake_.endpoint(), HttpResponse{.raw = "SSH-2.0-OpenSSH_9.2\r\n"}, false, "response error"},
      {"answer has no status line", fake_.endpoint(), HttpResponse{.raw = "garbage\r\n\r\n"}, true, "response error"},
      {"object with a 200 KiB header line", fake_.endpoint(), huge_header_line, false, "response error"},
      {"listing with a 200 KiB header line", fake_.endpoint(), huge_header_line, true, "response error"},
      {"status line of 200 KiB", fake_.endpoint(), HttpResponse{.raw = "HTTP/1.1 200 " + std::string(200 << 10, 'K') + "\r\n\r\n"},
       false, "response error"},
      {"access refused", fake_.endpoint(), FakeS3::error_response(403, "AccessDenied"), false, "service error"},
      {"listing refused", fake_.endpoint(), FakeS3::error_response(403, "AccessDenied"), true, "service error"},
      {"redirect", fake_.endpoint(), FakeS3::error_response(301, "PermanentRedirect"), false, "service error"},
      {"missing key", fake_.endpoint(), std::nullopt, false, "service error"},
  };
  for (const auto& c : cases) {
    fake_.set_override([answer = c.answer](const HttpRequest&) { return answer; });
    auto client = client_for(c.endpoint, 1);
    std::string text;
    if (c.listing) {
      auto listing = client->list_objects_v2("applications/", "/");
      text = listing ? "<listed>" : listing.error().message;
    } else {
      auto body = get_object_bytes(*client, c.answer || c.text != "service error" ? "meta.json" : "missing.json");
      text = body ? "<got " + *body + ">" : body.error().message;
    }
    EXPECT_EQ(text, c.text) << c.name;
  }
  ::close(refusing);
}

TEST_F(S3ClientTest, TransientFailuresAreTriedAgainUpToTheConfiguredAttempts) {
  fake_.put_object("k", "body");
  auto server_error = FakeS3::error_response(500, "InternalError");
  struct Case {
    std::string name;
    std::vector<HttpResponse> first;
    int max_attempts;
    bool succeeds;
    int requests;
  } cases[] = {
      {"500 then success", {server_error}, 3, true, 2},
      {"500 every time", {server_error, server_error, server_error}, 3, false, 3},
      {"slow down then success", {FakeS3::error_response(503, "SlowDown")}, 3, true, 2},
      {"too many requests then success", {FakeS3::error_response(429, "TooManyRequests")}, 2, true, 2},
      {"one attempt only", {server_error}, 1, false, 1},
      {"refusal is final", {FakeS3::error_response(403, "AccessDenied")}, 3, false, 1},
      {"stall then success", {HttpResponse{.never_answer = true}}, 2, true, 2},
      {"not HTTP, then success", {HttpResponse{.raw = "HTTP/9.9 200 OK\r\n\r\n"}}, 2, true, 2},
      {"a 200 KiB header line, then success", {HttpResponse{.headers = {{"X-Padding", std::string(200 << 10, 'h')}}}}, 2,
       true, 2},
      {"a 200 KiB header line every time", std::vector(3, HttpResponse{.headers = {{"X-Padding", std::string(200 << 10, 'h')}}}),
       3, false, 3},
      {"head then nothing, then success", {HttpResponse{.body = "body", .cut_after = 0}}, 2, false, 1},
  };
  for (const auto& c : cases) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    fake_.set_override(scripted(c.first, calls));
    fake_.clear_requests();
    auto body = get_object_bytes(*client_for(fake_.endpoint(), c.max_attempts), "k");
    EXPECT_EQ(body.has_value(), c.succeeds) << c.name << ": " << (body ? *body : body.error().message);
    if (body) EXPECT_EQ(*body, "body") << c.name;
    EXPECT_EQ(static_cast<int>(fake_.object_requests().size()), c.requests) << c.name;
  }
}

TEST_F(S3ClientTest, AListingWhoseBodyBreaksOffIsTriedAgainAndThenAResponseError) {
  fake_.put_object("applications/a/icon.png", "");
  auto calls = std::make_shared<std::atomic<int>>(0);
  fake_.set_override(scripted({HttpResponse{.body = "<ListBucketResult><Contents><Key>x</Key>", .cut_after = 12}}, calls));
  auto listing = client_for(fake_.endpoint(), 2)->list_objects_v2("applications/", std::nullopt);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  EXPECT_EQ(listing->keys, (std::vector<std::optional<std::string>>{"applications/a/icon.png"}));

  *calls = 0;
  fake_.set_override([](const HttpRequest&) {
    return std::optional(HttpResponse{.body = "<ListBucketResult><Contents><Key>x</Key>", .cut_after = 12});
  });
  fake_.clear_requests();
  listing = client_for(fake_.endpoint(), 2)->list_objects_v2("applications/", std::nullopt);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().message, "response error");
  EXPECT_EQ(fake_.listings().size(), 2u);
}

TEST_F(S3ClientTest, ABodyThatBreaksOffFailsWithTheStreamsTextAndIsNotTriedAgain) {
  fake_.set_override([](const HttpRequest&) {
    return std::optional(HttpResponse{.body = std::string(100, 'x'), .cut_after = 40});
  });
  Received received;
  auto got = client_for(fake_.endpoint(), 3)->get_object("k", recording(received));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "response body stream failed: transfer closed with 60 bytes remaining to read");
  EXPECT_EQ(received.starts, 1);
  EXPECT_EQ(received.length, 100);
  EXPECT_EQ(received.body, std::string(40, 'x'));
  EXPECT_EQ(fake_.object_requests().size(), 1u);
}

TEST_F(S3ClientTest, TheBodyComesInOrderWithTheStatedLengthOrZero) {
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  fake_.put_object("big", big);
  fake_.put_object("empty", "");
  auto client = client_for(fake_.endpoint());

  Received whole;
  ASSERT_TRUE(client->get_object("big", recording(whole)).has_value());
  EXPECT_EQ(whole.starts, 1);
  EXPECT_EQ(whole.length, 300'000);
  EXPECT_EQ(whole.body, big);

  Received empty;
  ASSERT_TRUE(client->get_object("empty", recording(empty)).has_value());
  EXPECT_EQ(empty.starts, 1);
  EXPECT_EQ(empty.length, 0);
  EXPECT_EQ(empty.chunks, 0);

  fake_.set_override([](const HttpRequest&) {
    return std::optional(HttpResponse{.body = "no length", .omit_content_length = true});
  });
  Received unstated;
  ASSERT_TRUE(client->get_object("any", recording(unstated)).has_value());
  EXPECT_EQ(unstated.length, 0);
  EXPECT_EQ(unstated.body, "no length");
}

TEST_F(S3ClientTest, ASinkErrorStopsTheTransferAndIsTheResultUnchanged) {
  fake_.put_object("k", std::string(200'000, 'x'));
  auto client = client_for(fake_.endpoint());
  int chunks = 0;
  vl::ObjectBodySink failing_chunk{
      .on_start = [](std::int64_t) -> vl::Result<void> { return {}; },
      .on_chunk = [&](std::string_view) -> vl::Result<void> {
        ++chunks;
        return vl::fail("No space left on device");
      },
  };
  auto got = client->get_object("k", failing_chunk);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "No space left on device");
  EXPECT_EQ(chunks, 1);

  vl::ObjectBodySink failing_start{
      .on_start = [](std::int64_t) -> vl::Result<void> { return vl::fail("Permission denied"); },
      .on_chunk = [&](std::string_view) -> vl::Result<void> { return {}; },
  };
  got = client->get_object("k", failing_start);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Permission denied");
  EXPECT_EQ(fake_.object_requests().size(), 2u);
}

// The sink's own work runs while the store has the request and not yet answered, and a failure of
// it ends the request as any sink error does: unchanged, and not tried again.
TEST_F(S3ClientTest, TheSinksWaitingWorkRunsWhileTheAnswerIsAwaited) {
  fake_.put_object("k", "body");
  auto client = client_for(fake_.endpoint());
  std::atomic<bool> worked{false};
  fake_.set_override([&](const vl::test::HttpRequest&) -> std::optional<HttpResponse> {
    // The answer waits for the work: it can only have run in the wait.
    EXPECT_TRUE(vl::test::wait_until([&] { return worked.load(); }, 10s)) << "no work while the answer was awaited";
    return std::nullopt;
  });
  Received received;
  auto sink = recording(received);
  bool request_out = true;
  sink.on_waiting = [&]() -> vl::Result<void> {
    // This thread sends the request: while it is here, only one that has gone out can arrive.
    if (!worked) request_out = vl::test::wait_until([&] { return fake_.object_requests().size() == 1; }, 10s);
    worked = true;
    return {};
  };
  ASSERT_TRUE(client->get_object("k", sink).has_value());
  EXPECT_TRUE(request_out) << "the work ran before the request had gone out";
  EXPECT_EQ(received.body, "body");

  fake_.set_override({});
  Received failed;
  auto failing = recording(failed);
  int waits = 0;
  failing.on_waiting = [&]() -> vl::Result<void> {
    ++waits;
    return vl::fail("Read-only file system");
  };
  const auto got = client->get_object("k", failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Read-only file system");
  EXPECT_EQ(failed.starts, 0);
  EXPECT_EQ(waits, 1) << "tried again";
}

// A hostile or failing store cannot hold a request without end or fill the memory: collected
// answers have a cap and a deadline for the whole request, every transfer a rate floor, and an
// error answer is read only as far as its code.
TEST_F(S3ClientTest, CollectedAnswersAreCappedAndEveryRequestEndsWithinItsBound) {
  constexpr std::size_t CAP = 1 << 20;
  const std::string block(64 << 10, 'm');
  const HttpResponse trickle_above_floor{
      .body = std::string(4096, 't'), .chunk_size = 2048, .chunk_delay = 200ms, .repeat_body = true, .stated_length = CAP / 2};
  HttpResponse endless_refusal = FakeS3::error_response(404, "NoSuchKey");
  endless_refusal.endless_body = true;
  // The largest page that S3 sends: 1,000 keys of 1,024 bytes, each byte one that is written as
  // "&quot;", with every element that an entry may carry.
  std::string largest_page = "<ListBucketResult><IsTruncated>false</IsTruncated>";
  for (int i = 0; i < 1000; ++i) {
    largest_page += "<Contents><Key>" + vl::test::xml_escape(std::string(1024, '"')) +
                    "</Key><LastModified>2026-12-17T15:41:17.000Z</LastModified>"
                    "<ETag>&quot;0123456789abcdef0123456789abcdef-10000&quot;</ETag>"
                    "<ChecksumAlgorithm>CRC64NVME</ChecksumAlgorithm><ChecksumType>FULL_OBJECT</ChecksumType>"
                    "<Size>5497558138880</Size><Owner><ID>" + std::string(64, 'f') + "</ID><DisplayName>" +
                    std::string(64, 'o') + "</DisplayName></Owner><StorageClass>INTELLIGENT_TIERING</StorageClass>"
                    "<RestoreStatus><IsRestoreInProgress>false</IsRestoreInProgress><RestoreExpiryDate>"
                    "2026-12-17T15:41:17.000Z</RestoreExpiryDate></RestoreStatus></Contents>";
  }
  largest_page += "</ListBucketResult>";
  enum class Operation { bytes, listing, download };
  struct Case {
    std::string name;
    Operation operation;
    HttpResponse answer;
    int max_attempts;
    std::string text;  // the start of the error; empty for success
    bool in_body;      // of a failed bytes request
    std::chrono::milliseconds bound;
  } cases[] = {
      {"stated length over the cap", Operation::bytes, {.body = block, .endless_body = true},
       3, "response body stream failed: the object is larger than 1048576 bytes", true, 1500ms},
      {"endless body, no stated length", Operation::bytes, {.body = block, .omit_content_length = true, .repeat_body = true},
       3, "response body stream failed: the object is larger than 1048576 bytes", true, 1500ms},
      {"exactly the cap", Operation::bytes, {.body = std::string(CAP, 'c')}, 3, "", false, 1500ms},
      {"metadata trickles above the floor", Operation::bytes, trickle_above_floor, 3,
       "response body stream failed: Operation timed out after", true, 3500ms},
      {"listing trickles above the floor", Operation::listing, trickle_above_floor, 3, "request has timed out", false, 3500ms},
      {"the largest page that S3 sends", Operation::listing, {.body = largest_page}, 3, "", false, 1500ms},
      {"a listing of 9 MiB", Operation::listing,
       {.body = "<ListBucketResult><Name>" + std::string(9 << 20, 'n') + "</Name></ListBucketResult>"}, 3,
       "response error", false, 1500ms},
      {"listing without end", Operation::listing,
       {.body = "<ListBucketResult>" + block, .omit_content_length = true, .repeat_body = true}, 3, "response error", false,
       1500ms},
      {"never answers, many attempts", Operation::bytes, {.never_answer = true}, 50, "request has timed out", false, 3500ms},
      {"503 every time, many attempts", Operation::bytes, FakeS3::error_response(503, "SlowDown"), 1000, "service error", false,
       3500ms},
      {"refusal with an endless body", Operation::bytes, endless_refusal, 3, "service error", false, 1500ms},
      {"download trickles under the floor", Operation::download,
       {.body = std::string(10'000, 'd'), .chunk_size = 1, .chunk_delay = 100ms}, 1,
       "response body stream failed: Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds", false,
       15s},
  };
  for (const auto& c : cases) {
    fake_.set_override([answer = c.answer](const HttpRequest&) { return std::optional(answer); });
    auto config = config_for(fake_.endpoint(), c.max_attempts);
    config->collected_timeout = 2s;
    vl::S3Client client(config);

    const auto started = std::chrono::steady_clock::now();
    std::string text;
    bool in_body = false;
    if (c.operation == Operation::bytes) {
      auto got = client.get_object_bytes("k", CAP);
      if (got) EXPECT_EQ(got->size(), CAP) << c.name;
      text = got ? "" : got.error().error.message;
      in_body = !got && got.error().in_body;
    } else if (c.operation == Operation::listing) {
      auto got = client.list_objects_v2("p/", std::nullopt);
      text = got ? "" : got.error().message;
    } else {
      Received received;
      auto got = client.get_object("k", recording(received));
      text = got ? "" : got.error().message;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(text.substr(0, c.text.size()), c.text) << c.name << ": " << text;
    EXPECT_EQ(text.empty(), c.text.empty()) << c.name << ": " << text;
    EXPECT_EQ(in_body, c.in_body) << c.name;
    EXPECT_LT(took, c.bound) << c.name;
  }
}

// A download part keeps one handle for its objects: whatever the request before it met, each
// request on it has its own options, time-outs, retries and texts.
TEST_F(S3ClientTest, OneHandleServesRequestsInTurnEachWithItsOwnOutcome) {
  fake_.put_object("k", "body");
  auto config = config_for(fake_.endpoint(), 2);
  vl::S3Client client(config);
  vl::S3Client::RequestHandle handle;
  const vl::ObjectBodySink failing_sink{
      .on_start = [](std::int64_t) -> vl::Result<void> { return {}; },
      .on_chunk = [](std::string_view) -> vl::Result<void> { return vl::fail("No space left on device"); },
  };
  struct Case {
    std::string name;
    std::vector<HttpResponse> answers;  // then the object as stored
    std::string key;
    std::string outcome;  // the body, or the error
    std::size_t requests;
    bool failing_sink = false;
    bool stopped = false;
  } cases[] = {
      {"the object", {}, "k", "body", 1},
      {"500, then the object", {FakeS3::error_response(500, "InternalError")}, "k", "body", 2},
      {"a body cut short", {HttpResponse{.body = std::string(100, 'x'), .cut_after = 40}}, "k",
       "response body stream failed: transfer closed with 60 bytes remaining to read", 1},
      {"the object after a broken body", {}, "k", "body", 1},
      {"a sink that fails", {}, "k", "No space left on device", 1, true},
      {"never answers", {HttpResponse{.never_answer = true}, HttpResponse{.never_answer = true}}, "k",
       "request has timed out", 2},
      {"stopped", {}, "k", "request was cancelled", 0, false, true},
      {"a 200 KiB header line twice", std::vector(2, HttpResponse{.headers = {{"X-Padding", std::string(200 << 10, 'h')}}}),
       "k", "response error", 2},
      {"a missing key", {}, "missing", "service error", 1},
      {"the object at the end", {}, "k", "body", 1},
  };
  for (const auto& c : cases) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    fake_.set_override(scripted(c.answers, calls));
    fake_.clear_requests();
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    Received received;
    auto got = client.get_object(c.key, c.failing_sink ? failing_sink : recording(received), stop.get_token(), &handle);
    EXPECT_EQ(got ? received.body : got.error().message, c.outcome) << c.name;
    const auto requests = fake_.object_requests();
    EXPECT_EQ(requests.size(), c.requests) << c.name;
    for (const auto& request : requests) {
      EXPECT_EQ(request.target, "/vorlenix-applications-delivery/" + c.key) << c.name;
      EXPECT_EQ(request.header("User-Agent"), "vorlenix-launcher-alpha/test app/unit-tests") << c.name;
      EXPECT_EQ(request.header("Authorization"), "") << c.name;
      EXPECT_EQ(request.header("Range"), "") << c.name;
    }
  }
}

TEST_F(S3ClientTest, AStopRequestEndsAWaitingOrFlowingTransfer) {
  struct Case {
    std::string name;
    HttpResponse answer;
    int max_attempts;
    std::size_t requests_before_stop;  // the transfer waits or flows once the server has seen these
  } cases[] = {
      {"server never answers", HttpResponse{.never_answer = true}, 1, 1},
      {"body trickles", HttpResponse{.body = std::string(10'000, 'x'), .chunk_size = 10, .chunk_delay = 100ms}, 1, 1},
      {"waiting between attempts", FakeS3::error_response(503, "SlowDown"), 1000, 2},
  };
  for (const auto& c : cases) {
    fake_.clear_requests();
    fake_.set_override([answer = c.answer](const HttpRequest&) { return std::optional(answer); });
    auto config = config_for(fake_.endpoint(), c.max_attempts);
    config->stall_timeout = 60s;
    vl::S3Client client(config);

    std::stop_source stop;
    Received received;
    auto transfer = std::async(std::launch::async, [&] { return client.get_object("k", recording(received), stop.get_token()); });
    ASSERT_TRUE(vl::test::wait_until([&] { return fake_.requests().size() >= c.requests_before_stop; }, 10s)) << c.name;
    stop.request_stop();
    ASSERT_EQ(transfer.wait_for(10s), std::future_status::ready) << c.name;
    auto got = transfer.get();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, "request was cancelled") << c.name;
  }
}

// s3rver's own pages (opaque tokens) are read by InstallTest, through a whole install.
TEST_F(S3ClientTest, AListingIsReadWholePageAfterPageInS3Order) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) keys.push_back("p/" + std::to_string(i));
  for (std::string odd : {"p/1-", "p/1/", "p/1 x", "p/1!", "p/1.0", "p/日本", "p/Z", "p/a&b<c>+d%20"}) keys.push_back(odd);
  for (const auto& key : keys) fake_.put_object(key, "");
  fake_.put_object("q/outside", "");
  std::ranges::sort(keys);  // byte order, which is S3's

  auto listing = client_for(fake_.endpoint())->list_objects_v2("p/", std::nullopt);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  EXPECT_EQ(listing->keys, std::vector<std::optional<std::string>>(keys.begin(), keys.end()));
  EXPECT_FALSE(listing->is_truncated);

  auto requests = fake_.listings();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "list-type=2&prefix=p%2F");
  EXPECT_EQ(FakeS3::query_param(requests[1], "continuation-token"), "fake-s3-after:" + keys[999]);
  EXPECT_EQ(FakeS3::query_param(requests[2], "continuation-token"), "fake-s3-after:" + keys[1999]);

  // With the delimiter, pages hold common prefixes and keys together.
  for (int i = 0; i < 1500; ++i) fake_.put_object("c/" + std::to_string(10000 + i) + "/icon.png", "");
  fake_.put_object("c/loose", "");
  auto folders = client_for(fake_.endpoint())->list_objects_v2("c/", "/");
  ASSERT_TRUE(folders.has_value()) << folders.error().message;
  ASSERT_EQ(folders->common_prefixes.size(), 1500u);
  for (int i = 0; i < 1500; ++i) EXPECT_EQ(folders->common_prefixes[i], "c/" + std::to_string(10000 + i) + "/") << i;
  EXPECT_EQ(folders->keys, (std::vector<std::optional<std::string>>{"c/loose"}));
}

// A store whose pages do not end: each page's entries and token made up from the token it was
// asked with ("" for the first page).
FakeS3::Override paged(std::function<std::string(const std::string& token)> page) {
  return [page = std::move(page)](const HttpRequest& request) -> std::optional<HttpResponse> {
    return HttpResponse{.headers = {{"Content-Type", "application/xml"}},
                        .body = "<ListBucketResult>" + page(FakeS3::query_param(request, "continuation-token").value_or("")) +
                                "</ListBucketResult>"};
  };
}

std::string page_of_keys(int first, int count, const std::string& next_token) {
  std::string body;
  for (int i = first; i < first + count; ++i) body += "<Contents><Key>p/" + std::to_string(i) + "</Key></Contents>";
  if (next_token.empty()) return body + "<IsTruncated>false</IsTruncated>";
  return body + "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next_token + "</NextContinuationToken>";
}

int page_number(const std::string& token) { return token.empty() ? 0 : std::stoi(token.substr(5)); }

TEST_F(S3ClientTest, AListingThatDoesNotEndFailsWithinItsBounds) {
  const auto full_pages_until = [](int pages) {
    return [pages](const std::string& token) {
      const int n = page_number(token);
      return page_of_keys(n * 1000, 1000, n + 1 < pages ? "page-" + std::to_string(n + 1) : "");
    };
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> page;
    std::string text;  // empty for success
    std::size_t requests;
  } cases[] = {
      {"100 full pages: the most that is read", full_pages_until(100), "", 100},
      {"full pages without end", full_pages_until(1'000'000),
       "The listing of p/ holds more than 100000 entries", 101},
      {"empty pages without end",
       [](const std::string& token) { return page_of_keys(0, 0, "page-" + std::to_string(page_number(token) + 1)); },
       "The listing of p/ does not end within 1000 pages", 1000},
      {"the token it was asked with",
       [](const std::string& token) { return page_of_keys(0, 10, "page-1"); },
       "The listing of p/ does not end: its store sent a continuation token a second time", 2},
      {"two tokens in turn",
       [](const std::string& token) { return page_of_keys(0, 10, token == "page-1" ? "page-2" : "page-1"); },
       "The listing of p/ does not end: its store sent a continuation token a second time", 3},
      {"truncated without a token",
       [](const std::string&) { return std::string("<IsTruncated>true</IsTruncated>"); }, "response error", 1},
      {"truncated with an empty token",
       [](const std::string&) { return std::string("<IsTruncated>true</IsTruncated><NextContinuationToken/>"); },
       "response error", 1},
  };
  for (const auto& c : cases) {
    fake_.set_override(paged(c.page));
    fake_.clear_requests();
    auto listing = client_for(fake_.endpoint())->list_objects_v2("p/", std::nullopt);
    EXPECT_EQ(listing ? "" : listing.error().message, c.text) << c.name;
    if (listing) EXPECT_EQ(listing->keys.size(), vl::MAX_LISTING_ENTRIES) << c.name;
    EXPECT_EQ(fake_.listings().size(), c.requests) << c.name;
  }
}

TEST_F(S3ClientTest, AFailedPageFailsTheListingAfterItsOwnAttempts) {
  struct Case {
    std::string name;
    HttpResponse second_page;
    std::string text;
    std::size_t requests;
  } cases[] = {
      {"a page refused", FakeS3::error_response(403, "AccessDenied"), "service error", 2},
      {"a page that fails every time", FakeS3::error_response(500, "InternalError"), "service error", 4},
      {"a page that is not a listing", HttpResponse{.body = "<Error/>"}, "response error", 2},
  };
  for (const auto& c : cases) {
    fake_.set_override([&c](const HttpRequest& request) -> std::optional<HttpResponse> {
      if (FakeS3::query_param(request, "continuation-token")) return c.second_page;
      return HttpResponse{.body = "<ListBucketResult>" + page_of_keys(0, 1000, "page-1") + "</ListBucketResult>"};
    });
    fake_.clear_requests();
    auto listing = client_for(fake_.endpoint())->list_objects_v2("p/", std::nullopt);
    EXPECT_EQ(listing ? "<listed>" : listing.error().message, c.text) << c.name;
    EXPECT_EQ(fake_.listings().size(), c.requests) << c.name;
  }
}

TEST_F(S3ClientTest, RequestsAreAnonymousAndNameTheApplicationInTheUserAgent) {
  fake_.put_object("k", "v");
  auto client = client_for(fake_.endpoint());
  ASSERT_TRUE(get_object_bytes(*client, "k").has_value());
  ASSERT_TRUE(client->list_objects_v2("", "/").has_value());
  for (const auto& request : fake_.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "");
    EXPECT_EQ(request.header("X-Amz-Security-Token"), "");
    EXPECT_EQ(request.header("User-Agent"), "vorlenix-launcher-alpha/test app/unit-tests");
    EXPECT_EQ(request.header("Range"), "");
  }
  // Not even credentials written into the endpoint are sent.
  fake_.clear_requests();
  auto with_userinfo = client_for("http://user:password@" + fake_.endpoint().substr(std::string("http://").size()));
  ASSERT_TRUE(get_object_bytes(*with_userinfo, "k").has_value());
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "");
}

TEST_F(S3ClientTest, KeysWithDotSegmentsAreRequestedAsTheyStand) {
  fake_.put_object("v/../x/./y", "dots");
  fake_.put_object("x/y", "folded");
  auto body = get_object_bytes(*client_for(fake_.endpoint()), "v/../x/./y");
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, "dots");
  EXPECT_EQ(fake_.requests().at(0).path, "/vorlenix-applications-delivery/v/../x/./y");
}

TEST_F(S3ClientTest, ConcurrentRequestsFromManyThreadsShareTheClient) {
  for (int i = 0; i < 16; ++i) fake_.put_object("k" + std::to_string(i), std::string(5000 + i, 'a' + i));
  auto client = client_for(fake_.endpoint());
  std::vector<std::future<bool>> results;
  for (int t = 0; t < 8; ++t) {
    results.push_back(std::async(std::launch::async, [&client, t] {
      for (int round = 0; round < 4; ++round) {
        int i = (t * 4 + round) % 16;
        auto body = get_object_bytes(*client, "k" + std::to_string(i));
        if (!body || *body != std::string(5000 + i, 'a' + i)) return false;
        if (!client->list_objects_v2("k1", std::nullopt)) return false;
      }
      return true;
    }));
  }
  for (auto& result : results) EXPECT_TRUE(result.get());
}

TEST_F(S3ClientTest, TlsIsVerifiedAgainstTheGivenBundle) {
  vl::test::ScratchDir scratch;
  auto tls = vl::test::make_test_certificate(scratch.path().string());
  FakeS3 secure(tls);
  secure.put_object("k", "secret");

  auto untrusted = get_object_bytes(*client_for(secure.endpoint(), 3), "k");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().message, "dispatch failure");
  EXPECT_TRUE(secure.requests().empty());

  auto trusted = get_object_bytes(*client_for(secure.endpoint(), 3, tls.cert_pem_path), "k");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(*trusted, "secret");
}

TEST_F(S3ClientTest, OddKeysAndPrefixesRoundTripThroughARealServer) {
  vl::test::S3rver s3rver;
  const std::vector<std::string> keys = {
      "odd/a b+c%20d/file 1.txt", "odd/a b+c%20d/ü日本~!$&'()*,;=:@.txt", "odd/a b+c%20d/plus+sign",
      "odd/a b+c%20d/percent%2F", "odd/other/x",
  };
  for (std::size_t i = 0; i < keys.size(); ++i) s3rver.put_object(keys[i], "content " + std::to_string(i));

  auto client = client_for(s3rver.endpoint());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto body = get_object_bytes(*client, keys[i]);
    ASSERT_TRUE(body.has_value()) << keys[i] << ": " << body.error().message;
    EXPECT_EQ(*body, "content " + std::to_string(i));
  }
  auto listing = client->list_objects_v2("odd/a b+c%20d/", std::nullopt);
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  EXPECT_EQ(listing->keys.size(), 4u);
  for (const auto& key : listing->keys) {
    ASSERT_TRUE(key.has_value());
    EXPECT_NE(std::ranges::find(keys, *key), keys.end()) << *key;
  }
  auto folders = client->list_objects_v2("odd/", "/");
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(folders->common_prefixes,
            (std::vector<std::optional<std::string>>{"odd/a b+c%20d/", "odd/other/"}));

  auto missing = get_object_bytes(*client, "odd/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "service error");
}

}  // namespace
