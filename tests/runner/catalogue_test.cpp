// The catalogue and the update check through the real start-up and dispatcher, against s3rver
// (over HTTP and HTTPS) and, for what s3rver cannot do, against our fake S3.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/record_reader.h"
#include "app/record_text.h"
#include "app/record_values.h"
#include "support/fake_s3.h"
#include "support/runner_client.h"
#include "support/s3rver.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string CATALOGUE_ID = "vorlenix-qx-alpha";
const std::string TRIPLE = "x86_64-pc-windows-msvc";
// Fixtures are read from the source tree through the compile-time TESTS_SOURCE_DIR path, so they
// need no copying into the build folder.
const fs::path FIXTURES = fs::path(TESTS_SOURCE_DIR) / "fixtures/catalogue";

// Key of an application's metadata under TRIPLE; for example, id "other-app" gives
// "applications/other-app/x86_64-pc-windows-msvc/meta.json".
std::string meta_key(const std::string& id) { return "applications/" + id + "/" + TRIPLE + "/meta.json"; }

std::string fixture_text(const std::string& name) {
  // Binary mode keeps the fixture's bytes unchanged, so the published object and the parsed
  // expectation come from the same text.
  std::ifstream in(FIXTURES / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ApplicationMeta fixture_meta() {
  // The expected value comes from the application's own reader, so the tests compare against what
  // the runner itself would produce.
  auto meta = parse_application_meta(fixture_text(CATALOGUE_ID + ".meta.json"));
  // A failed parse is recorded but does not stop the test; the streamed message is only evaluated
  // on failure, so error() is never read on success.
  EXPECT_TRUE(meta.has_value()) << meta.error().message;
  return meta.value_or(ApplicationMeta{});
}

// Serialises metadata back to text, for publishing modified copies such as a changed id or
// latest_version.
std::string meta_text(const ApplicationMeta& meta) { return application_meta_to_value(meta).dump(); }

// An application folder as the bucket has it: its icon, and its metadata when given.
void publish(S3rver& s3, const std::string& id, const std::optional<std::string>& meta) {
  // Every folder gets an icon, so it appears in the listing even when it has no metadata.
  s3.put_file("applications/" + id + "/icon.png", FIXTURES / "icon.png");
  // With no metadata given, the folder has no meta.json; the rejection test relies on this.
  if (meta) s3.put_object(meta_key(id), *meta);
}

void install_locally(const ScratchDir& scratch, const std::string& id, const std::string& version) {
  // The same place the runner reads its local record from, so update_available sees this
  // application as installed at `version`.
  const fs::path dir = runner_data_dir(scratch) / "applications" / id;
  fs::create_directories(dir);
  std::FILE* file = std::fopen((dir / "meta.json").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // The written version is what update_available compares with latest_version.
  auto written = application_local_meta_to_json(ApplicationLocalMeta{id, "Vorlenix QX Alpha", version, {}, {}}, file);
  // The file is closed before the result is checked, so a failed write does not leave it open; an
  // ASSERT failure here returns from this helper only.
  std::fclose(file);
  ASSERT_TRUE(written.has_value());
}

RunnerOptions options_for(const ScratchDir& scratch, const std::string& endpoint) {
  auto options = standard_runner_options(scratch);
  // Only the endpoint is changed, so every runner of these tests talks to the given server.
  options.env["AWS_ENDPOINT_URL_S3"] = endpoint;
  return options;
}

// The reply carries either "ok" with an array of metadata values or "err" with a text.
json catalogue(Runner& runner) { return runner.call("get_available_applications"); }

TEST(CatalogueTest, OnlyTheCatalogueApplicationIsKeptFromTheListing) {
  const std::string meta = fixture_text(CATALOGUE_ID + ".meta.json");
  // A one-element array holding the fixture's metadata as the runner would send it.
  const json expected = json::array({application_meta_to_value(fixture_meta())});
  // Same metadata with another id inside, published under the catalogue folder to show the folder
  // name, not the id inside, decides what is kept.
  auto foreign_id = fixture_meta();
  foreign_id.id = "someone-else";

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> folders;
    json answer;
  } cases[] = {
      {"other applications only", {{"other-app", meta}, {"vorlenix-qx-beta", meta}}, json::array()},
      {"target triple folder beside the application", {{TRIPLE, meta}, {CATALOGUE_ID, meta}}, expected},
      {"folder whose name ends in applications", {{"a-applications", meta}, {CATALOGUE_ID, meta}}, expected},
      {"id differing in letter case", {{"Vorlenix-QX-Alpha", meta}}, json::array()},
      {"empty bucket", {}, json::array()},
      {"metadata naming another id", {{CATALOGUE_ID, meta_text(foreign_id)}},
       json::array({application_meta_to_value(foreign_id)})},
  };
  // Each case gets a fresh server and scratch folder, and the bucket is filled before the runner
  // starts, so no case sees another's objects.
  for (const auto& c : cases) {
    S3rver s3;
    for (const auto& [id, text] : c.folders) publish(s3, id, text);
    ScratchDir scratch;
    Runner runner(options_for(scratch, s3.endpoint()));
    runner.wait_s3();
    EXPECT_EQ(catalogue(runner)["ok"], c.answer) << c.name;
  }
}

TEST(CatalogueTest, MissingOrUnreadableMetadataRejectsTheCatalogue) {
  // Cut off mid-object; the expected error text is taken from the same reader rather than written
  // out, so the test follows its wording.
  const std::string not_json = "{\"id\": \"vorlenix-qx-alpha\", \"display_name\": ";
  auto expected_reader_text = parse_application_meta(not_json);
  ASSERT_FALSE(expected_reader_text.has_value());

  S3rver s3;
  // No metadata for either folder; the expected error is about getting metadata.
  publish(s3, CATALOGUE_ID, std::nullopt);
  publish(s3, "other-app", std::nullopt);
  ScratchDir scratch;
  Runner runner(options_for(scratch, s3.endpoint()));
  runner.wait_s3();
  EXPECT_EQ(catalogue(runner)["err"], "Failed to get application meta: service error");

  // Added after the first call on the same runner: the second answer shows the bucket is read
  // again on each call, not kept from the first.
  s3.put_object(meta_key(CATALOGUE_ID), not_json);
  EXPECT_EQ(catalogue(runner)["err"], expected_reader_text.error().message);
}

TEST(CatalogueTest, TheCatalogueIsServedOverHttpsWithTheBundleOfSslCertFile) {
  S3rver s3({.https = true});
  publish(s3, CATALOGUE_ID, fixture_text(CATALOGUE_ID + ".meta.json"));

  ScratchDir trusting;
  auto options = options_for(trusting, s3.endpoint());
  // Only this runner is given the server's certificate bundle; the second runner below gets none
  // and must fail.
  options.env["SSL_CERT_FILE"] = s3.ca_file();
  Runner runner(options);
  runner.wait_s3();
  EXPECT_EQ(catalogue(runner)["ok"], json::array({application_meta_to_value(fixture_meta())}));

  ScratchDir untrusting;
  Runner without_bundle(options_for(untrusting, s3.endpoint()));
  without_bundle.wait_s3();
  // Without the bundle no answer is ever read, and the error is the generic dispatch failure text.
  EXPECT_EQ(catalogue(without_bundle)["err"], "dispatch failure");
}

// Any difference counts as an update, not only a newer version: a trailing blank, letter case, or
// even an older remote version all answer true.
TEST(UpdateAvailableTest, TheInstalledVersionIsComparedWithTheLatestByteForByte) {
  S3rver s3;
  // All cases share one bucket and one data folder; their distinct ids keep them apart.
  ScratchDir scratch;
  struct Case {
    std::string id;
    std::optional<std::string> local;
    std::optional<std::string> latest;  // none: no metadata in the bucket
    bool answer;
  } cases[] = {
      {"same", "1.0.0", "1.0.0", false},
      {"trailing-blank", "1.0.0", "1.0.0 ", true},
      {"older-remote", "2.0", "1.0", true},
      {"letter-case", "1.0.0-RC", "1.0.0-rc", true},
      {"not-installed", std::nullopt, "1.0.0", false},
      {"no-metadata", "1.0.0", std::nullopt, false},
  };
  // Everything is in place before the runner starts, so each case below only reads.
  for (const auto& c : cases) {
    if (c.local) install_locally(scratch, c.id, *c.local);
    if (c.latest) {
      auto meta = fixture_meta();
      meta.id = c.id;
      meta.latest_version = *c.latest;
      s3.put_object(meta_key(c.id), meta_text(meta));
    }
  }
  // Unparseable metadata for an installed application answers ok false, not an error.
  s3.put_object(meta_key("broken"), "not json");
  install_locally(scratch, "broken", "1.0.0");

  Runner runner(options_for(scratch, s3.endpoint()));
  runner.wait_s3();
  for (const auto& c : cases) {
    // Each case is expected to answer "ok", so a missing record or metadata yields false rather
    // than "err".
    EXPECT_EQ(runner.call("update_available", {{"appId", c.id}})["ok"], c.answer) << c.id;
  }
  EXPECT_EQ(runner.call("update_available", {{"appId", "broken"}})["ok"], false);
}

// The fake S3 sees every request: how many, and with which headers.
class CatalogueAgainstFakeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two folders with valid metadata each; the tests expect other-app's metadata never to be
    // requested.
    fake.put_object("applications/other-app/icon.png", "");
    fake.put_object("applications/" + CATALOGUE_ID + "/icon.png", "");
    fake.put_object(meta_key("other-app"), fixture_text(CATALOGUE_ID + ".meta.json"));
    fake.put_object(meta_key(CATALOGUE_ID), fixture_text(CATALOGUE_ID + ".meta.json"));
  }

  ScratchDir scratch;
  FakeS3 fake;
};

TEST_F(CatalogueAgainstFakeTest, OneListingOneMetadataRequestUnsignedWhateverRegionAndCredentialsSay) {
  // Credentials and region are given both as files and as environment variables; the checks below
  // expect none of them to be used for signing.
  std::ofstream(scratch / "aws-credentials") << "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n";
  std::ofstream(scratch / "aws-config") << "[default]\nregion = eu-west-1\n";
  auto options = options_for(scratch, fake.endpoint());
  options.env["AWS_REGION"] = "us-west-2";
  options.env["AWS_DEFAULT_REGION"] = "us-east-1";
  options.env["AWS_ACCESS_KEY_ID"] = "AKIDENV";
  options.env["AWS_SECRET_ACCESS_KEY"] = "secret";
  options.env["AWS_SESSION_TOKEN"] = "token";
  Runner runner(options);
  runner.wait_s3();

  EXPECT_EQ(catalogue(runner)["ok"], json::array({application_meta_to_value(fixture_meta())}));
  auto requests = fake.requests();
  // Exactly one listing and one metadata get: nothing for icons or for other-app.
  ASSERT_EQ(requests.size(), 2u);
  // Path-style addressing with the bucket as the first segment; "/" in the prefix and delimiter is
  // sent as %2F.
  EXPECT_EQ(requests[0].target, "/vorlenix-applications-delivery/?list-type=2&prefix=applications%2F&delimiter=%2F");
  EXPECT_EQ(requests[1].target, "/vorlenix-applications-delivery/" + meta_key(CATALOGUE_ID));
  for (const auto& request : requests) {
    // No signing headers at all, whatever credentials were available.
    EXPECT_EQ(request.header("Authorization"), "");
    EXPECT_EQ(request.header("X-Amz-Security-Token"), "");
    EXPECT_EQ(request.header("X-Amz-Date"), "");
  }
}

// s3rver cannot page a listing by common prefixes alone: the fake S3 does, as S3 does.
TEST_F(CatalogueAgainstFakeTest, TheCatalogueApplicationIsFoundOnALaterPageOfTheListing) {
  // Folders a-1000 to a-3099 all sort before other-app and CATALOGUE_ID, pushing them onto a later
  // page of the listing.
  for (int i = 0; i < 2100; ++i) fake.put_object("applications/a-" + std::to_string(1000 + i) + "/icon.png", "");
  Runner runner(options_for(scratch, fake.endpoint()));
  runner.wait_s3();

  EXPECT_EQ(catalogue(runner)["ok"], json::array({application_meta_to_value(fixture_meta())}));
  const auto listings = fake.listings();
  ASSERT_EQ(listings.size(), 3u);
  // Pages of 1000 folders: a-1000..a-1999, then a-2000..a-2999, so the third listing continues
  // after a-2999 and holds the remaining 100 plus both applications.
  EXPECT_EQ(FakeS3::query_param(listings[2], "continuation-token"), "fake-s3-after:applications/a-2999/");
  const auto objects = fake.object_requests();
  // Only the catalogue application's metadata is fetched, however many folders were listed.
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(fake.key_of(objects[0]), meta_key(CATALOGUE_ID));
}

TEST_F(CatalogueAgainstFakeTest, TheUpdateCheckAsksForTheMetadataEvenWhenNothingIsInstalled) {
  Runner runner(options_for(scratch, fake.endpoint()));
  runner.wait_s3();
  // Nothing was installed, yet one metadata get is expected before the false answer.
  EXPECT_EQ(runner.call("update_available", {{"appId", CATALOGUE_ID}})["ok"], false);
  auto requests = fake.object_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(fake.key_of(requests[0]), meta_key(CATALOGUE_ID));
}

TEST_F(CatalogueAgainstFakeTest, FailuresOfTheBucketReachTheCallerWithTheirTexts) {
  auto options = options_for(scratch, fake.endpoint());
  // One attempt each, so every fault is answered without retries.
  options.env["AWS_MAX_ATTEMPTS"] = "1";
  // A short stall timeout keeps the stalling cases to about a second.
  options.env["VORLENIX_S3_STALL_TIMEOUT_MS"] = "1000";
  Runner runner(options);
  runner.wait_s3();

  const std::string meta = fixture_text(CATALOGUE_ID + ".meta.json");
  struct Case {
    std::string name;
    bool on_listing;
    HttpResponse answer;
    std::string text;
  } cases[] = {
      {"listing refused", true, FakeS3::error_response(403, "AccessDenied"), "service error"},
      {"listing unreadable", true, HttpResponse{.body = "<ListBucketResult>"}, "response error"},
      {"listing stalls", true, HttpResponse{.never_answer = true}, "request has timed out"},
      {"metadata refused", false, FakeS3::error_response(403, "AccessDenied"), "Failed to get application meta: service error"},
      {"metadata stalls", false, HttpResponse{.never_answer = true}, "Failed to get application meta: request has timed out"},
      {"metadata body breaks off", false, HttpResponse{.body = meta, .cut_after = 10},
       "response body stream failed: transfer closed with " + std::to_string(meta.size() - 10) + " bytes remaining to read"},
  };
  for (const auto& c : cases) {
    // The case's values are captured by copy, since the override is called on the fake's threads
    // after this iteration's Case is gone.
    fake.set_override([this, on_listing = c.on_listing, answer = c.answer](const HttpRequest& request)
                          -> std::optional<HttpResponse> {
      // key_of has a value only for object requests, so with on_listing true the listing gets the
      // faulty answer, and otherwise only object requests do.
      if (fake.key_of(request).has_value() != on_listing) return answer;
      return std::nullopt;
    });
    EXPECT_EQ(catalogue(runner)["err"], c.text) << c.name;
    // The update check reports no update under every fault rather than an error.
    EXPECT_EQ(runner.call("update_available", {{"appId", CATALOGUE_ID}})["ok"], false) << c.name;
  }
}

TEST_F(CatalogueAgainstFakeTest, EndpointAndRetrySettingsComeFromTheSelectedProfile) {
  // The default profile's max_attempts of 9 must lose to the selected profile's 2, and the
  // endpoint comes only from that profile.
  std::ofstream(scratch / "aws-config") << "[default]\nmax_attempts = 9\n"
                                        << "[profile launcher]\nendpoint_url = " << fake.endpoint()
                                        << "\nmax_attempts = 2\nretry_mode = standard\n";
  // The standard options are used without options_for, so the profile is the only source of the
  // endpoint.
  auto options = standard_runner_options(scratch);
  options.env["AWS_PROFILE"] = "launcher";
  Runner runner(options);
  runner.wait_s3();

  // Shared and atomic, because the override runs on the fake's threads while the test reads the
  // count.
  auto calls = std::make_shared<std::atomic<int>>(0);
  fake.set_override([calls](const HttpRequest&) -> std::optional<HttpResponse> {
    ++*calls;
    return FakeS3::error_response(500, "InternalError");
  });
  EXPECT_EQ(catalogue(runner)["err"], "service error");
  // Two requests: the profile's max_attempts, not the default profile's 9.
  EXPECT_EQ(calls->load(), 2);

  // 500 and then success: the second attempt answers.
  *calls = 0;
  fake.set_override([calls](const HttpRequest&) -> std::optional<HttpResponse> {
    // Only the first request fails: the listing, once, is retried and succeeds, then the metadata
    // get follows.
    if ((*calls)++ == 0) return FakeS3::error_response(500, "InternalError");
    return std::nullopt;
  });
  EXPECT_EQ(catalogue(runner)["ok"], json::array({application_meta_to_value(fixture_meta())}));
  EXPECT_EQ(calls->load(), 3);  // listing twice, metadata once
}

TEST_F(CatalogueAgainstFakeTest, WithoutAStoredClientNothingIsRequested) {
  for (const auto& [variable, value] : std::vector<std::pair<std::string, std::string>>{
           {"AWS_MAX_ATTEMPTS", "0"}, {"AWS_RETRY_MODE", "sometimes"}}) {
    ScratchDir own;
    auto options = options_for(own, fake.endpoint());
    options.env[variable] = value;
    Runner runner(options);
    // A refused setting ends the client's set-up without storing one.
    runner.wait_idle();
    EXPECT_EQ(catalogue(runner)["err"], "Failed to get S3 client") << variable;
    // Without a client the update check still answers false rather than an error.
    EXPECT_EQ(runner.call("update_available", {{"appId", CATALOGUE_ID}})["ok"], false) << variable;
  }
  // Across both runners the fake saw no request at all.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CatalogueAgainstFakeTest, AnUnreachableOrUnusableEndpointFailsWithoutAnAnswer) {
  // Bound but never listening, so connections to its port are refused; keeping it open holds the
  // port until the loop ends.
  int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &size);

  struct Case {
    std::string endpoint, text;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "dispatch failure"},
      {"ftp://127.0.0.1:21", "failed to construct request"},
  };
  for (const auto& c : cases) {
    ScratchDir own;
    auto options = options_for(own, c.endpoint);
    // A single attempt, so the refused connection is reported without retrying.
    options.env["AWS_MAX_ATTEMPTS"] = "1";
    Runner runner(options);
    runner.wait_s3();
    EXPECT_EQ(catalogue(runner)["err"], c.text) << c.endpoint;
  }
  ::close(refusing);
}

}  // namespace
}  // namespace vl::test
