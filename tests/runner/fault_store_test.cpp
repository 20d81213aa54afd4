#include "runner/fault_matrix.h"

namespace vl::test {
namespace {

// The object store dies in the middle of a download: s3rver behind a proxy that resets every
// connection and then refuses, while one part is in the middle of its body.

class StoreKilledTest : public FaultMatrix {
 protected:
  // Once the struck part's request has gone out: until a good piece of the answers has come
  // through, so that its body is on the way when the store goes.
  static void wait_for_bodies_under_way(const TcpProxy& proxy) {
    const auto mark = proxy.bytes_to_client();
    EXPECT_TRUE(wait_until([&] { return proxy.bytes_to_client() >= mark + (512u << 10); }, 20s))
        << proxy.bytes_to_client() - mark << " bytes came through";
  }

  S3rver s3;
};

TEST_F(StoreKilledTest, ObjectStoreKilledMidDownloadAtEachPartPosition) {
  auto put = [this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); };
  for (std::size_t part = 0; part < 4; ++part) {
    const std::string where = "killed while part " + std::to_string(part + 1) + " downloads";
    // One object per part; the struck part's object is big, the others small, so that only it
    // is still on the way when the store dies.
    PublishedVersion v{.version = "1.0.0", .files = {}, .assets = {}, .asset_bytes = "ASSET"};
    for (std::size_t i = 0; i < 4; ++i) {
      v.files.push_back({std::string(1, static_cast<char>('a' + i)) + ".bin",
                         patterned(i == part ? (6u << 20) : (64u << 10), static_cast<char>(i))});
    }
    publish(put, "Demo", v);

    fresh_scratch();
    TcpProxy proxy(s3.port());
    proxy.throttle(32 << 10);  // about 3 MiB/s: the big object takes two seconds
    auto runner = start(proxy.endpoint());
    const auto before = outside_data_folder(scratch());

    const auto started = std::chrono::steady_clock::now();
    const int id = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
    ASSERT_TRUE(proxy.wait_for_request(v.files[part].path, 20s)) << where;
    wait_for_bodies_under_way(proxy);
    proxy.kill();
    const auto reply = runner->answer(id, 60s);
    observed(where, reply.dump() + " after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()) + " ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << where;
    ASSERT_TRUE(reply.contains("err")) << where << ": " << reply.dump();
    EXPECT_FALSE(fs::exists(app_dir() / "meta.json")) << where;
    runner->wait_idle();
    EXPECT_FALSE(event_after_answer(*runner, id)) << where;
    expect_installed_means_intact(*runner, app_dir(), where);

    // The store comes back on the same address: the same runner installs, over the dead
    // connections it still holds.
    proxy.throttle(0);
    proxy.revive();
    const auto [again, took] = timed(*runner, "install_application", 60s);
    EXPECT_EQ(again, (json{{"id", again.value("id", 0)}, {"ok", nullptr}})) << where;
    expect_installed_means_intact(*runner, app_dir(), where + ", then installed");
    EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true) << where;
    EXPECT_EQ(runner->finish(), 0);
    EXPECT_EQ(outside_data_folder(scratch()), before) << where;
  }
}

TEST_F(StoreKilledTest, ObjectStoreThatHangsMidBodyTimesOutAndTheNextInstallWorks) {
  const PublishedVersion v{.version = "1.0.0",
                           .files = {{"big.bin", patterned(6u << 20, 'b')}, {"small.bin", "small"}},
                           .assets = {},
                           .asset_bytes = "ASSET"};
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", v);
  TcpProxy proxy(s3.port());
  proxy.throttle(32 << 10);
  auto runner = start(proxy.endpoint(), {{"VORLENIX_S3_STALL_TIMEOUT_MS", "1000"}});
  const auto before = outside_data_folder(scratch());

  const auto started = std::chrono::steady_clock::now();
  const int id = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  ASSERT_TRUE(proxy.wait_for_request("big.bin", 20s));
  wait_for_bodies_under_way(proxy);
  proxy.freeze();
  const auto reply = runner->answer(id, 60s);
  observed("hung mid-body", reply.dump() + " after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()) + " ms");
  // The client's transfer-rate window is a few seconds long; then one stalled second fails it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_TRUE(reply.contains("err")) << reply.dump();
  EXPECT_EQ(reply["err"].get<std::string>().rfind("response body stream failed: ", 0), 0u) << reply.dump();
  EXPECT_FALSE(fs::exists(app_dir() / "meta.json"));
  expect_installed_means_intact(*runner, app_dir(), "hung mid-body");

  proxy.throttle(0);
  proxy.thaw();
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  expect_installed_means_intact(*runner, app_dir(), "hung mid-body, then installed");
  EXPECT_EQ(runner->finish(), 0);
  EXPECT_EQ(outside_data_folder(scratch()), before);
}

// ---------------------------------------------------------------------------------------------
// The fake S3 answers badly: bodies cut short or stalled, bursts of 500 and 503, requests that
// never get an answer. The stall time-out is cut to one second, attempts stay at their default 3.

class StoreAnswersBadlyTest : public FaultMatrix {
 protected:
  FakeS3 s3;
  const PublishedVersion v{.version = "1.0.0",
                           .files = {{"Demo.exe", REPORTING_PROGRAM},
                                     {"a.bin", patterned(256 << 10, 'a')},
                                     {"data/b.bin", patterned(256 << 10, 'b')},
                                     {"c.bin", patterned(64 << 10, 'c')}},
                           .assets = {},
                           .asset_bytes = "ASSET"};

  void SetUp() override {
    publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", v);
  }
  void TearDown() override { s3.set_override(nullptr); }
};

TEST_F(StoreAnswersBadlyTest, EachFaultEndsInItsAnswerAndTheNextInstallWorks) {
  using Fault = std::function<std::optional<HttpResponse>(const std::string& what, int nth)>;
  struct Row {
    std::string what;
    std::string target;  // "listing" or an object key: the request that misbehaves
    Fault fault;         // given the n-th request (from 1) to the target
    std::string answer;  // "" for success, else the rejection text or its start
    int requests;        // requests to the target that the install makes
  };
  const auto a_key = files_prefix("1.0.0") + "a.bin";
  const auto cut_short = [](const std::string&, int) -> std::optional<HttpResponse> {
    return HttpResponse{.body = patterned(256 << 10, 'a'), .cut_after = 10'000};
  };
  const auto silent = [](const std::string&, int) -> std::optional<HttpResponse> {
    return HttpResponse{.never_answer = true};
  };
  const auto burst = [](int status, const char* code, int count) {
    return [=](const std::string&, int nth) -> std::optional<HttpResponse> {
      if (nth > count) return std::nullopt;
      return FakeS3::error_response(status, code);
    };
  };
  const std::vector<Row> rows{
      {"a body cut short", a_key, cut_short, "response body stream failed: ", 1},
      {"two 503 on an object, then the object", a_key, burst(503, "SlowDown", 2), "", 3},
      // The third attempt lists the files, a fourth request the asset.
      {"two 500 on the listing, then the listing", "listing", burst(500, "InternalError", 2), "", 4},
      {"two 503 on the metadata, then the metadata", META_KEY, burst(503, "ServiceUnavailable", 2), "", 3},
      {"503 on every attempt of an object", a_key, burst(503, "ServiceUnavailable", 100), "service error", 3},
      {"500 on every attempt of the listing", "listing", burst(500, "InternalError", 100), "service error", 3},
      {"a listing that never answers", "listing", silent, "request has timed out", 3},
      {"metadata that never answers", META_KEY, silent, "Failed to get application meta: request has timed out", 3},
  };

  for (const auto& row : rows) {
    fresh_scratch();
    auto runner = start(s3.endpoint(), {{"VORLENIX_S3_STALL_TIMEOUT_MS", "1000"}});
    const auto before = outside_data_folder(scratch());
    auto counts = std::make_shared<std::map<std::string, int>>();
    auto counts_mutex = std::make_shared<std::mutex>();
    s3.set_override([this, row, counts, counts_mutex](const HttpRequest& request) -> std::optional<HttpResponse> {
      const auto key = s3.key_of(request);
      const std::string target = key ? *key : "listing";
      if (target != row.target) return std::nullopt;
      int nth;
      {
        std::lock_guard lock(*counts_mutex);
        nth = ++(*counts)[target];
      }
      return row.fault(target, nth);
    });

    const auto [reply, took] = timed(*runner, "install_application", 60s);
    s3.set_override(nullptr);
    observed(row.what, reply.dump() + " after " + std::to_string(took.count()) + " ms");
    // Three attempts of at most one stalled second each, with their back-off, and the rest.
    EXPECT_LT(took, 15s) << row.what;
    if (row.answer.empty()) {
      EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_null()) << row.what << ": " << reply.dump();
      EXPECT_TRUE(fs::exists(app_dir() / "meta.json")) << row.what;
    } else {
      ASSERT_TRUE(reply.contains("err")) << row.what << ": " << reply.dump();
      EXPECT_EQ(reply["err"].get<std::string>().rfind(row.answer, 0), 0u) << row.what << ": " << reply.dump();
      EXPECT_FALSE(fs::exists(app_dir() / "meta.json")) << row.what;
    }
    {
      std::lock_guard lock(*counts_mutex);
      EXPECT_EQ((*counts)[row.target], row.requests) << row.what;
    }
    expect_installed_means_intact(*runner, app_dir(), row.what);

    // The store answers well again: the same runner installs.
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr)
        << row.what;
    expect_installed_means_intact(*runner, app_dir(), row.what + ", then installed");
    EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true) << row.what;
    EXPECT_EQ(runner->finish(), 0) << row.what;
    EXPECT_EQ(outside_data_folder(scratch()), before) << row.what;
  }
}


// ---------------------------------------------------------------------------------------------
// A hostile bucket: endless and trickling answers, answers that are not HTTP, a listing that names
// the catalogue folder again and again. The bounds are cut to test size: the rate floor (1 KiB/s)
// over one second, collected answers (listings, metadata) within three.

std::string catalogue_listing_naming(const std::string& prefix, int times) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
                     "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Prefix>applications/</Prefix>"
                     "<Delimiter>/</Delimiter><IsTruncated>false</IsTruncated>";
  for (int i = 0; i < times; ++i) body += "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
  return body + "</ListBucketResult>";
}

class HostileStoreTest : public StoreAnswersBadlyTest {};

TEST_F(HostileStoreTest, EachHostileAnswerEndsInItsAnswerWithinItsBound) {
  using Fault = std::function<std::optional<HttpResponse>(int nth)>;
  struct Row {
    std::string what;
    std::string target;   // "listing" or an object key: the request that misbehaves
    Fault fault;          // given the n-th request (from 1) to the target
    std::string command;  // called with appId
    json answer;          // the whole answer's "ok" value, or an "err" text that the answer starts with
    int requests;         // requests to the target that the call makes
    std::chrono::milliseconds bound;
  };
  const auto endless = [](int) -> std::optional<HttpResponse> {
    return HttpResponse{.body = patterned(64 << 10, 'e'), .omit_content_length = true, .repeat_body = true};
  };
  // 20 KiB/s, far above the floor, with a stated length that the bound never lets it reach.
  const auto trickle_above_floor = [](int) -> std::optional<HttpResponse> {
    return HttpResponse{.body = patterned(4096, 't'), .chunk_size = 2048, .chunk_delay = 100ms, .repeat_body = true,
                        .stated_length = 1 << 20};
  };
  // A byte every half second, with a large stated length: under the floor.
  const auto trickle_under_floor = [](int) -> std::optional<HttpResponse> {
    return HttpResponse{.body = patterned(256 << 10, 'a'), .chunk_size = 1, .chunk_delay = 500ms};
  };
  const auto not_http = [](int count) {
    return [=](int nth) -> std::optional<HttpResponse> {
      if (nth > count) return std::nullopt;
      return HttpResponse{.raw = "SSH-2.0-OpenSSH_9.2p1\r\n"};
    };
  };
  const auto huge_header_line = [](int count) {
    return [=](int nth) -> std::optional<HttpResponse> {
      if (nth > count) return std::nullopt;
      return HttpResponse{.headers = {{"X-Padding", std::string(200 << 10, 'h')}}, .body = "{}"};
    };
  };
  // Pages of 1,000 new keys, each with a token of its own, or always the same token.
  const auto pages = [](bool same_token) {
    return [=](int nth) -> std::optional<HttpResponse> {
      std::string body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>page-" +
                         std::to_string(same_token ? 1 : nth) + "</NextContinuationToken>";
      for (int i = 0; i < 1000; ++i) body += "<Contents><Key>k/" + std::to_string(nth * 1000 + i) + "</Key></Contents>";
      return HttpResponse{.headers = {{"Content-Type", "application/xml"}}, .body = body + "</ListBucketResult>"};
    };
  };
  const auto repeated_catalogue = [](int) -> std::optional<HttpResponse> {
    return HttpResponse{.headers = {{"Content-Type", "application/xml"}},
                        .body = catalogue_listing_naming("applications/" + APP_ID + "/", 3)};
  };
  const std::string too_large = "response body stream failed: the object is larger than 8388608 bytes";
  const std::string timed_out_in_body = "response body stream failed: Operation timed out after";
  const auto a_key = files_prefix("1.0.0") + "a.bin";
  const std::vector<Row> rows{
      {"an endless meta.json, catalogue", META_KEY, endless, "get_available_applications", too_large, 1, 10s},
      {"an endless meta.json, update check", META_KEY, endless, "update_available", false, 1, 10s},
      {"an endless meta.json, install", META_KEY, endless, "install_application", too_large, 1, 10s},
      {"a meta.json trickling above the floor, update check", META_KEY, trickle_above_floor, "update_available", false, 1, 6s},
      {"a meta.json trickling above the floor, catalogue", META_KEY, trickle_above_floor, "get_available_applications",
       timed_out_in_body, 1, 6s},
      {"a listing trickling above the floor, catalogue", "listing", trickle_above_floor, "get_available_applications",
       "request has timed out", 1, 6s},
      {"a file trickling under the floor, install", a_key, trickle_under_floor, "install_application",
       "response body stream failed: Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds", 1, 20s},
      {"a listing that is not HTTP twice, then the listing, install", "listing", not_http(2), "install_application",
       nullptr, 4, 10s},
      {"metadata that is never HTTP, install", META_KEY, not_http(100), "install_application",
       "Failed to get application meta: response error", 3, 10s},
      {"a listing with a 200 KiB header line twice, then the listing, install", "listing", huge_header_line(2),
       "install_application", nullptr, 4, 10s},
      {"metadata with a 200 KiB header line every time, install", META_KEY, huge_header_line(100), "install_application",
       "Failed to get application meta: response error", 3, 10s},
      {"a file with a 200 KiB header line once, then the file, install", a_key, huge_header_line(1), "install_application",
       nullptr, 2, 10s},
      {"a listing of pages without end, install", "listing", pages(false), "install_application",
       "The listing of " + files_prefix("1.0.0") + " holds more than 100000 entries", 101, 10s},
      {"a listing of pages without end, catalogue", "listing", pages(false), "get_available_applications",
       "The listing of applications/ holds more than 100000 entries", 101, 10s},
      {"a listing that hands back the token it was asked with, install", "listing", pages(true), "install_application",
       "The listing of " + files_prefix("1.0.0") + " does not end: its store sent a continuation token a second time", 2, 10s},
      {"a listing naming the catalogue folder three times, catalogue", "listing", repeated_catalogue,
       "get_available_applications", json::array({"one record"}), 1, 10s},
  };

  for (const auto& row : rows) {
    fresh_scratch();
    s3.clear_requests();
    auto runner = start(s3.endpoint(), {{"VORLENIX_S3_STALL_TIMEOUT_MS", "1000"}, {"VORLENIX_S3_COLLECTED_TIMEOUT_MS", "3000"}});
    const auto before = outside_data_folder(scratch());
    auto counts = std::make_shared<std::map<std::string, int>>();
    auto counts_mutex = std::make_shared<std::mutex>();
    s3.set_override([this, row, counts, counts_mutex](const HttpRequest& request) -> std::optional<HttpResponse> {
      const auto key = s3.key_of(request);
      if ((key ? *key : "listing") != row.target) return std::nullopt;
      std::lock_guard lock(*counts_mutex);
      return row.fault(++(*counts)[row.target]);
    });

    const auto [reply, took] = timed(*runner, row.command, 60s);
    s3.set_override(nullptr);
    observed(row.what, reply.dump().substr(0, 300) + " after " + std::to_string(took.count()) + " ms, peak resident size " +
                           peak_resident_size(*runner));
    EXPECT_LT(took, row.bound) << row.what;
    if (row.answer.is_string()) {
      ASSERT_TRUE(reply.contains("err")) << row.what << ": " << reply.dump().substr(0, 300);
      EXPECT_EQ(reply["err"].get<std::string>().rfind(row.answer.get<std::string>(), 0), 0u) << row.what << ": " << reply.dump();
    } else if (row.answer.is_array()) {
      ASSERT_TRUE(reply.contains("ok") && reply["ok"].is_array()) << row.what << ": " << reply.dump().substr(0, 300);
      EXPECT_EQ(reply["ok"].size(), row.answer.size()) << row.what;
      EXPECT_EQ(s3.object_requests().size(), 1u) << row.what << ": one metadata request";
    } else {
      EXPECT_EQ(reply.value("ok", json("no result")), row.answer) << row.what << ": " << reply.dump().substr(0, 300);
    }
    {
      std::lock_guard lock(*counts_mutex);
      EXPECT_EQ((*counts)[row.target], row.requests) << row.what;
    }
    expect_installed_means_intact(*runner, app_dir(), row.what);

    // The store answers well again: the same runner installs.
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr) << row.what;
    expect_installed_means_intact(*runner, app_dir(), row.what + ", then installed");
    EXPECT_EQ(runner->finish(), 0) << row.what;
    EXPECT_EQ(outside_data_folder(scratch()), before) << row.what;
  }
}
}  // namespace
}  // namespace vl::test
