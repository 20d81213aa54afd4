// The fault matrix: every operation of the launcher under the faults of its peers and its disk,
// through the command runner against s3rver (behind a proxy that can kill it), the fake S3 and
// the fake web service. Each case checks the answer, the files on disk and that the next operation
// works; all of them check that every call is answered exactly once within a bounded time, that
// nothing outside the data folder changes, and that an application reported installed has files
// that pass its check. docs/fault-matrix.md lists the cases with what they expect.
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "runner/install_fixture.h"
#include "support/fake_s3.h"
#include "support/keyring.h"
#include "support/tcp_proxy.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string META_KEY = "applications/" + APP_ID + "/" + TRIPLE + "/meta.json";
const std::string NOT_INSTALLED = "Application is not installed";

std::string files_prefix(const std::string& version) { return "applications/" + APP_ID + "/" + TRIPLE + "/" + version + "/app/"; }
std::string assets_prefix(const std::string& version) {
  return "applications/" + APP_ID + "/" + TRIPLE + "/" + version + "/assets/";
}

std::string patterned(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
  return bytes;
}

// Puts one version and its metadata through `put(key, bytes)`, for s3rver and the fake S3 alike.
template <class Put>
void publish(Put put, const std::string& display_name, const PublishedVersion& v, bool with_asset = true) {
  for (const auto& f : v.files) put(files_prefix(v.version) + f.path, f.bytes);
  if (with_asset) put(assets_prefix(v.version) + build_settings().asset_object_name, v.asset_bytes);
  const json meta{{"id", APP_ID},
                  {"display_name", display_name},
                  {"latest_version", v.version},
                  {"versions",
                   {{{"version", v.version},
                     {"files", json::parse(file_entries_json(v.files))},
                     {"assets", json::parse(file_entries_json(v.assets))}}}}};
  put("applications/" + APP_ID + "/icon.png", "png");
  put(META_KEY, meta.dump());
}

// What lies below the scratch folder outside the data folder: files with size and write time,
// folders by name.
std::map<std::string, std::string> outside_data_folder(const ScratchDir& scratch) {
  std::map<std::string, std::string> seen;
  const auto data = runner_data_dir(scratch);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(scratch.path(), fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path() == data) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status(ec);
    std::string what = fs::is_directory(status) ? "folder" : "file";
    if (fs::is_regular_file(status)) {
      what += " " + std::to_string(it->file_size(ec)) + " " +
              std::to_string(it->last_write_time(ec).time_since_epoch().count());
    }
    seen[fs::relative(it->path(), scratch.path()).string()] = what;
  }
  return seen;
}

// Every id sent to the runner was answered by exactly one line.
void expect_each_answered_once(const Runner& runner, const std::vector<int>& ids, const std::string& where) {
  std::map<int, int> answers;
  for (const auto& line : runner.stdout_lines()) {
    auto parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_integer() &&
        (parsed.contains("ok") || parsed.contains("err")))
      ++answers[parsed["id"].get<int>()];
  }
  for (int id : ids) EXPECT_EQ(answers[id], 1) << where << ": request " << id;
}

// Whether any progress event was printed after the answer line of `id`.
bool event_after_answer(const Runner& runner, int id) {
  bool answered = false;
  for (const auto& line : runner.stdout_lines()) {
    auto parsed = json::parse(line, nullptr, false);
    if (!parsed.is_object()) continue;
    if (parsed.contains("id") && parsed["id"] == id) answered = true;
    else if (answered && parsed.contains("event")) return true;
  }
  return false;
}

// What a case saw, kept in the test report (--gtest_output=xml) for docs/fault-matrix.md.
void observed(const std::string& where, const std::string& what) { ::testing::Test::RecordProperty(where, what); }

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A tmpfs of our own at `where`, for a disk that fills or turns read-only. Needs the right to
// mount (root in CI); otherwise mounted() is false and why() says why.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& where, const std::string& options) : where_(where) {
    fs::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs (") + std::strerror(errno) + "); run the tests as root";
    }
  }
  ~TmpfsMount() {
    if (mounted()) ::umount2(where_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  bool remount(const std::string& options, bool read_only) {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | (read_only ? MS_RDONLY : 0), options.c_str()) == 0;
  }

 private:
  fs::path where_;
  std::string why_;
};

// The launcher's view of one application after a case: when is_installed says so, its
// "meta.json" reads and every listed file matches its digest.
void expect_installed_means_intact(Runner& runner, const fs::path& app_dir, const std::string& where) {
  const auto installed = runner.call("is_installed", {{"appId", APP_ID}}, 10s);
  ASSERT_TRUE(installed.contains("ok")) << where << ": " << installed.dump();
  if (installed["ok"] != true) {
    EXPECT_FALSE(fs::exists(app_dir / "meta.json")) << where;
    return;
  }
  const auto meta = runner.call("get_application_local_meta", {{"appId", APP_ID}}, 10s)["ok"];
  ASSERT_TRUE(meta.is_object()) << where << ": reported installed, but its meta.json does not read";
  const auto program = app_dir / (meta["display_name"].get<std::string>() + ".app");
  for (const auto& f : meta["files"]) {
    const auto path = program / f["path"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(path)) << where << ": reported installed without " << path;
    if (fs::is_regular_file(path)) EXPECT_EQ(sha256_hex(read_file(path)), f["sha256"]) << where << ": " << path;
  }
}

// Common ground: a scratch folder, the fake service, runners started against a given endpoint.
class FaultMatrix : public ::testing::Test {
 protected:
  FakeService service;

  const ScratchDir& scratch() const { return *scratch_; }
  // A clean data folder (and home) for the next runner.
  void fresh_scratch() { scratch_ = std::make_unique<ScratchDir>(); }
  fs::path data_dir() const { return runner_data_dir(scratch()); }
  fs::path app_dir() const { return data_dir() / ("applications/" + APP_ID); }

  std::unique_ptr<Runner> start(const std::string& endpoint, std::map<std::string, std::optional<std::string>> env = {},
                                long service_timeout_ms = 3000) {
    auto options = standard_runner_options(scratch());
    options.env["AWS_ENDPOINT_URL_S3"] = endpoint;
    for (const auto& [name, value] : env) options.env[name] = value;
    options.args = service.runner_args();
    options.args.push_back("--service-timeout-ms");
    options.args.push_back(std::to_string(service_timeout_ms));
    auto runner = std::make_unique<Runner>(options);
    runner->wait_s3();
    return runner;
  }

  // One call with its bound: the answer, and how long it took.
  std::pair<json, std::chrono::milliseconds> timed(Runner& runner, const std::string& command,
                                                    std::chrono::milliseconds bound, json args = nullptr) {
    if (args.is_null()) args = {{"appId", APP_ID}};
    const auto started = std::chrono::steady_clock::now();
    auto reply = runner.call(command, std::move(args), bound);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return {reply, took};
  }

 private:
  std::unique_ptr<ScratchDir> scratch_ = std::make_unique<ScratchDir>();
};

// ---------------------------------------------------------------------------------------------
// The object store dies in the middle of a download: s3rver behind a proxy that resets every
// connection and then refuses, while one part is in the middle of its body.

class StoreKilledTest : public FaultMatrix {
 protected:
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
    std::this_thread::sleep_for(300ms);
    proxy.kill();
    const auto reply = runner->answer(id, 60s);
    observed(where, reply.dump() + " after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()) + " ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << where;
    ASSERT_TRUE(reply.contains("err")) << where << ": " << reply.dump();
    EXPECT_FALSE(fs::exists(app_dir() / "meta.json")) << where;
    std::this_thread::sleep_for(200ms);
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
  std::this_thread::sleep_for(300ms);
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
// The disk: full during the download, full when "meta.json" is due, read-only after an install.
// The data folder lies on a small tmpfs of the test's own.

class DiskFaultTest : public FaultMatrix {
 protected:
  FakeS3 s3;

  void publish_version(const PublishedVersion& v, bool with_asset = true) {
    publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", v,
            with_asset);
  }
  fs::path mount_point() const { return scratch() / "xdg-data"; }
};

TEST_F(DiskFaultTest, ADiskThatFillsDuringTheDownloadFailsTheInstallWithoutInstallingIt) {
  TmpfsMount disk(mount_point(), "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  PublishedVersion v{.version = "1.0.0", .files = {}, .assets = {}, .asset_bytes = "ASSET"};
  for (char c : std::string("abcd")) v.files.push_back({std::string(1, c) + ".bin", patterned(512 << 10, c)});
  publish_version(v);
  auto runner = start(s3.endpoint());
  const auto before = outside_data_folder(scratch());

  const auto [reply, took] = timed(*runner, "install_application", 60s);
  observed("disk full", reply.dump());
  EXPECT_EQ(reply.value("err", json("")), "No space left on device") << reply.dump();
  EXPECT_FALSE(fs::exists(app_dir() / "meta.json"));
  expect_installed_means_intact(*runner, app_dir(), "disk full");

  ASSERT_TRUE(disk.remount("size=16m", false));
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true);
  expect_installed_means_intact(*runner, app_dir(), "disk full, then room");
  EXPECT_EQ(runner->finish(), 0);
  EXPECT_EQ(outside_data_folder(scratch()), before);
}

// The downloads fill the disk to the last page; "meta.json" can still be created but not written.
// Half a record would count as installed; the install leaves none.
TEST_F(DiskFaultTest, NoRoomLeftForMetaJsonLeavesTheApplicationNotInstalled) {
  TmpfsMount disk(mount_point(), "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  PublishedVersion v{.version = "1.0.0", .files = {}, .assets = {}, .asset_bytes = ""};
  for (char c : std::string("abcd")) v.files.push_back({std::string(1, c) + ".bin", patterned(256 << 10, c)});
  publish_version(v, false);
  auto runner = start(s3.endpoint());

  const auto [reply, took] = timed(*runner, "install_application", 60s);
  observed("no room for meta.json", reply.dump());
  EXPECT_EQ(reply.value("err", json("")), "No space left on device") << reply.dump();
  EXPECT_FALSE(fs::exists(app_dir() / "meta.json"));
  for (const auto& f : v.files) EXPECT_EQ(fs::file_size(app_dir() / "Demo.app" / f.path), f.bytes.size());
  EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], false);
  expect_installed_means_intact(*runner, app_dir(), "no room for meta.json");

  ASSERT_TRUE(disk.remount("size=16m", false));
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  expect_installed_means_intact(*runner, app_dir(), "no room for meta.json, then room");
  EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true);
}

// The install takes the disk to its last page with "meta.json"; the first usage report then finds
// no room for "usage.json". A half-made identifier file would count as existing and unreadable
// and fail every later report; the report fails this once and the next one works.
TEST_F(DiskFaultTest, NoRoomForTheUsageIdentifierFailsOneReportOnly) {
  TmpfsMount disk(mount_point(), "size=1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  PublishedVersion v{.version = "1.0.0", .files = {{"Demo.exe", REPORTING_PROGRAM}}, .assets = {}, .asset_bytes = ""};
  // 256 pages: one for the program, 254 for the data, the last one for "meta.json".
  for (char c : std::string("ab")) v.files.push_back({std::string(1, c) + ".bin", patterned(127 * 4096, c)});
  publish_version(v, false);
  auto runner = start(s3.endpoint());

  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  ASSERT_EQ(runner->other_lines().size(), 1u);
  observed("no room for usage.json", runner->other_lines()[0]);
  EXPECT_EQ(runner->other_lines()[0], "Failed to send launch log: No space left on device");
  EXPECT_FALSE(fs::exists(data_dir() / "usage.json"));
  expect_installed_means_intact(*runner, app_dir(), "no room for usage.json");

  ASSERT_TRUE(disk.remount("size=16m", false));
  service.clear_requests();
  EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  EXPECT_EQ(runner->other_lines().size(), 1u) << "the next report failed too";
  ASSERT_EQ(service.usage_logs().size(), 1u);
  EXPECT_EQ(service.usage_logs()[0]["id"], json::parse(read_file(data_dir() / "usage.json"))["usage_id"]);
}

// As root, permission bits stop no write: the whole file system turns read-only instead.
TEST_F(DiskFaultTest, AReadOnlyApplicationFolderRefusesChangesAndKeepsTheInstallation) {
  TmpfsMount disk(mount_point(), "size=16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const PublishedVersion v{.version = "1.0.0",
                           .files = {{"Demo.exe", REPORTING_PROGRAM}, {"data/a.bin", patterned(100 << 10, 'a')}},
                           .assets = {},
                           .asset_bytes = "ASSET"};
  publish_version(v);
  auto runner = start(s3.endpoint());
  ASSERT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  ASSERT_EQ(runner->call("launch_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  ASSERT_TRUE(wait_until([&] { return read_file(app_dir() / "launched.txt").find("END") != std::string::npos; }));
  const auto before = outside_data_folder(scratch());
  ASSERT_TRUE(disk.remount("size=16m", true));

  struct Row {
    const char* command;
    json answer;
  };
  const std::vector<Row> rows{
      {"update_application", {{"err", "Read-only file system"}}},
      {"uninstall_application", {{"err", "Read-only file system"}}},
      {"install_application", {{"ok", nullptr}}},  // intact at the latest version: nothing to write
      {"launch_application", {{"ok", nullptr}}},   // started; only what it writes itself fails
      {"get_application_local_meta", nullptr},
  };
  for (const auto& row : rows) {
    const auto [reply, took] = timed(*runner, row.command, 30s);
    observed(std::string("read-only, ") + row.command, reply.dump());
    if (!row.answer.is_null()) {
      auto expected = row.answer;
      expected["id"] = reply.value("id", 0);
      EXPECT_EQ(reply, expected) << row.command;
    } else {
      EXPECT_EQ(reply["ok"]["version"], "1.0.0") << row.command;
    }
    EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true) << row.command;
    expect_installed_means_intact(*runner, app_dir(), std::string("read-only, ") + row.command);
  }

  ASSERT_TRUE(disk.remount("size=16m", false));
  EXPECT_EQ(runner->call("uninstall_application", {{"appId", APP_ID}}).value("ok", json("failed")), nullptr);
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  expect_installed_means_intact(*runner, app_dir(), "writable again");
  EXPECT_EQ(runner->finish(), 0);
  EXPECT_EQ(outside_data_folder(scratch()), before);
}

// ---------------------------------------------------------------------------------------------
// Races on one application folder: "meta.json" swapped, removed or damaged while launches check
// and start; an uninstall in the middle of an install; two installs at once.

class FolderRaceTest : public FaultMatrix {
 protected:
  FakeS3 s3;
};

// The check and the start must look at the same record: a launch whose check passed on one
// "meta.json" must not start the program of another that fails it.
TEST_F(FolderRaceTest, MetaJsonSwappedRemovedOrDamagedBetweenCheckAndLaunchNeverStartsUncheckedFiles) {
  auto runner = start(s3.endpoint());
  const std::string good = "#!/bin/sh\necho good >> ../started.txt\n";
  const std::string bad = "#!/bin/sh\necho BAD >> ../started.txt\n";
  fs::create_directories(app_dir() / "Good.app");
  fs::create_directories(app_dir() / "Bad.app");
  std::ofstream(app_dir() / "Good.app" / "Good.exe") << good;
  std::ofstream(app_dir() / "Bad.app" / "Bad.exe") << bad;
  const std::vector<std::string> states{
      local_meta_text(APP_ID, "Good", "1.0.0", {{"Good.exe", good}}, {}),
      local_meta_text(APP_ID, "Bad", "1.0.0", {{"Bad.exe", "not what Bad.exe holds"}}, {}),
      "",   // removed
      "{",  // damaged
  };

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (std::size_t i = 0; !stop; ++i) {
      const auto& state = states[i % states.size()];
      if (state.empty()) {
        fs::remove(app_dir() / "meta.json");
      } else {
        std::ofstream(app_dir() / ".next", std::ios::trunc) << state;
        fs::rename(app_dir() / ".next", app_dir() / "meta.json");
      }
      // The checkable record stays a little longer, so that some launches get through.
      std::this_thread::sleep_for(i % states.size() == 0 ? 2ms : 50us);
    }
  });
  std::vector<int> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(runner->send({{"cmd", "launch_application"}, {"args", {{"appId", APP_ID}}}}));
  std::map<std::string, int> answers;
  for (int id : ids) {
    const auto reply = runner->answer(id, 30s);
    answers[reply.contains("ok") ? "ok" : reply.value("err", json("no answer")).get<std::string>()]++;
  }
  stop = true;
  flipper.join();
  for (const auto& [answer, count] : answers) {
    observed("launch answered " + answer, std::to_string(count));
    EXPECT_TRUE(answer == "ok" || answer == NOT_INSTALLED) << count << " answers: " << answer;
  }
  EXPECT_GT(answers["ok"], 0) << "no launch got through: the race was never run";

  std::this_thread::sleep_for(500ms);  // the started programs write their line
  const auto started = read_file(app_dir() / "started.txt");
  EXPECT_EQ(started.find("BAD"), std::string::npos) << "a program that fails its check was started";
  EXPECT_EQ(runner->finish(), 0);
  expect_each_answered_once(*runner, ids, "launches during swaps");
}

// Trickles every file of the program folder, so that an install is still downloading when the
// second operation comes.
void slow_files(FakeS3& s3, const PublishedVersion& v) {
  std::map<std::string, std::string> bodies;
  for (const auto& f : v.files) bodies[files_prefix(v.version) + f.path] = f.bytes;
  s3.set_override([&s3, bodies](const HttpRequest& request) -> std::optional<HttpResponse> {
    const auto key = s3.key_of(request);
    if (!key || !bodies.contains(*key)) return std::nullopt;
    return HttpResponse{.body = bodies.at(*key), .chunk_size = 16 << 10, .chunk_delay = 20ms};
  });
}

const PublishedVersion RACED{.version = "1.0.0",
                             .files = {{"Demo.exe", REPORTING_PROGRAM},
                                       {"a.bin", patterned(256 << 10, 'a')},
                                       {"sub/b.bin", patterned(256 << 10, 'b')},
                                       {"c.bin", patterned(256 << 10, 'c')}},
                             .assets = {},
                             .asset_bytes = "ASSET"};

TEST_F(FolderRaceTest, UninstallDuringInstallEndsConsistentAndTheNextInstallWorks) {
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", RACED);
  auto runner = start(s3.endpoint());
  const auto before = outside_data_folder(scratch());
  slow_files(s3, RACED);

  const int install = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  ASSERT_TRUE(wait_until([&] { return !runner->events().empty(); }));
  const int uninstall = runner->send({{"cmd", "uninstall_application"}, {"args", {{"appId", APP_ID}}}});
  const auto uninstalled = runner->answer(uninstall, 30s);
  const auto installed = runner->answer(install, 30s);
  observed("uninstall", uninstalled.dump());
  observed("install", installed.dump());
  EXPECT_EQ(uninstalled.value("ok", json("failed")), nullptr) << uninstalled.dump();
  EXPECT_TRUE(installed.contains("ok") || installed.contains("err")) << installed.dump();
  expect_installed_means_intact(*runner, app_dir(), "uninstall during install");

  s3.set_override(nullptr);
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  expect_installed_means_intact(*runner, app_dir(), "uninstall during install, then installed");
  EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true);
  EXPECT_EQ(runner->finish(), 0);
  expect_each_answered_once(*runner, {install, uninstall}, "uninstall during install");
  EXPECT_EQ(outside_data_folder(scratch()), before);
}

TEST_F(FolderRaceTest, TwoInstallsOfOneApplicationAtOnceBothAnswerAndLeaveItIntact) {
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", RACED);
  auto runner = start(s3.endpoint());
  const auto before = outside_data_folder(scratch());
  slow_files(s3, RACED);

  const int first = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  const int second = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  const auto first_reply = runner->answer(first, 30s);
  const auto second_reply = runner->answer(second, 30s);
  observed("first install", first_reply.dump());
  observed("second install", second_reply.dump());
  EXPECT_EQ(first_reply.value("ok", json("failed")), nullptr) << first_reply.dump();
  EXPECT_EQ(second_reply.value("ok", json("failed")), nullptr) << second_reply.dump();
  expect_installed_means_intact(*runner, app_dir(), "two installs at once");
  EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true);
  EXPECT_EQ(service.usage_logs().size(), 2u);
  for (const auto& entry : fs::directory_iterator(app_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".meta.json.")) << "a record left half-way";

  s3.set_override(nullptr);
  EXPECT_EQ(runner->call("update_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  expect_installed_means_intact(*runner, app_dir(), "two installs at once, then updated");
  EXPECT_EQ(runner->finish(), 0);
  expect_each_answered_once(*runner, {first, second}, "two installs at once");
  EXPECT_EQ(outside_data_folder(scratch()), before);
}

// ---------------------------------------------------------------------------------------------
// The web service down (the port refuses) or never answering, behind a proxy in front of the fake
// service, during install, launch, sign-in completion, get_me and sign-out. Requests time out
// after one second; the next operation, with the service back, works in the same runner.

bool signed_in(const Runner& runner) {
  for (const auto& event : runner.events())
    if (event["event"] == "vorlenix-launcher://signed-in") return true;
  return false;
}

int port_of(const std::string& base_url) { return std::stoi(base_url.substr(base_url.rfind(':') + 1)); }

class ServiceFaultTest : public FaultMatrix {
 protected:
  static void SetUpTestSuite() { keyring_ = std::make_unique<PrivateKeyring>(); }
  static void TearDownTestSuite() { keyring_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(keyring_->running()) << "private keyring: " << keyring_->failure();
    publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", version);
  }

  // The runner speaks to the service through the proxy, with a one-second time-out.
  std::unique_ptr<Runner> start_through(const TcpProxy& proxy) {
    auto options = standard_runner_options(scratch());
    options.env["AWS_ENDPOINT_URL_S3"] = s3.endpoint();
    for (const auto& [name, value] : keyring_->runner_env()) options.env[name] = value;
    options.args = {"--service-base", proxy.endpoint(), "--callback-url", proxy.endpoint() + "/auth-callback",
                    "--service-timeout-ms", "1000"};
    auto runner = std::make_unique<Runner>(options);
    runner->wait_s3();
    return runner;
  }
  void write_clear_session() const {
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "session.json") << json{{"session_id", service.session_id()}}.dump();
  }
  std::vector<std::string> failed_report_lines(const Runner& runner) const {
    std::vector<std::string> lines;
    for (const auto& line : runner.other_lines())
      if (line.starts_with("Failed to send launch log: ")) lines.push_back(line);
    return lines;
  }

  static std::unique_ptr<PrivateKeyring> keyring_;
  FakeS3 s3;
  const PublishedVersion version{.version = "1.0.0",
                                 .files = {{"Demo.exe", REPORTING_PROGRAM}, {"a.bin", patterned(4096, 'a')}},
                                 .assets = {},
                                 .asset_bytes = "ASSET"};
};

std::unique_ptr<PrivateKeyring> ServiceFaultTest::keyring_;

TEST_F(ServiceFaultTest, EveryOperationEndsInBoundedTimeAndTheNextOneWorks) {
  enum class Fault { down, silent };
  enum class Operation { install, launch, sign_in, get_me, sign_out };
  const std::map<Operation, std::string> names{{Operation::install, "install"},
                                               {Operation::launch, "launch"},
                                               {Operation::sign_in, "sign-in completion"},
                                               {Operation::get_me, "get_me"},
                                               {Operation::sign_out, "sign-out"}};
  for (const auto operation : {Operation::install, Operation::launch, Operation::sign_in, Operation::get_me,
                               Operation::sign_out}) {
    for (const auto fault : {Fault::down, Fault::silent}) {
      const std::string where = names.at(operation) + (fault == Fault::down ? ", service down" : ", service silent");
      fresh_scratch();
      service.clear_requests();
      TcpProxy proxy(port_of(service.base_url()));
      auto runner = start_through(proxy);
      if (operation == Operation::launch) {
        ASSERT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
      }
      if (operation == Operation::get_me || operation == Operation::sign_out) write_clear_session();
      const auto before = outside_data_folder(scratch());
      fault == Fault::down ? proxy.kill() : proxy.freeze();

      // The operation under the fault.
      const auto started = std::chrono::steady_clock::now();
      switch (operation) {
        case Operation::install:
        case Operation::launch: {
          const auto reply = runner->call(operation == Operation::install ? "install_application" : "launch_application",
                                          {{"appId", APP_ID}}, 30s);
          EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << where << ": " << reply.dump();
          EXPECT_EQ(failed_report_lines(*runner).size(), 1u) << where;
          observed(where, reply.dump() + "; " + (failed_report_lines(*runner).empty() ? "" : failed_report_lines(*runner)[0]));
          break;
        }
        case Operation::sign_in: {
          ASSERT_EQ(runner->call("sign_in")["ok"], nullptr) << where;
          runner->answer(runner->send({{"navigate", {{"window", "auth"}, {"url", proxy.endpoint() + "/auth-callback?code=" + service.code()}}}}));
          // The exchange is detached: it has ended once the launcher has let go of its connection
          // (a refused one has none), after at most the time-out.
          if (fault == Fault::silent) EXPECT_TRUE(wait_until([&] { return proxy.open_connections() > 0; }, 5s)) << where;
          EXPECT_TRUE(wait_until([&] { return proxy.open_connections() == 0; }, 10s)) << where;
          EXPECT_TRUE(runner->events().empty()) << where;
          EXPECT_FALSE(fs::exists(data_dir() / "session.json")) << where;
          break;
        }
        case Operation::get_me: {
          const auto reply = runner->call("get_me", json::object(), 30s);
          observed(where, reply.dump());
          EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_null()) << where << ": " << reply.dump();
          break;
        }
        case Operation::sign_out: {
          const auto reply = runner->call("sign_out", json::object(), 30s);
          observed(where, reply.dump());
          EXPECT_TRUE(reply.contains("err") && reply["err"].is_string()) << where << ": " << reply.dump();
          EXPECT_TRUE(fs::exists(data_dir() / "session.json")) << where;
          break;
        }
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << where;
      observed(where + ", took", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()) + " ms");
      expect_installed_means_intact(*runner, app_dir(), where);

      // The service is back: the same operation works in the same runner.
      fault == Fault::down ? proxy.revive() : proxy.thaw();
      service.clear_requests();
      switch (operation) {
        case Operation::install:
          ASSERT_EQ(runner->call("uninstall_application", {{"appId", APP_ID}})["ok"], nullptr) << where;
          [[fallthrough]];
        case Operation::launch: {
          const auto reply = runner->call(operation == Operation::install ? "install_application" : "launch_application",
                                          {{"appId", APP_ID}}, 30s);
          EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << where;
          EXPECT_EQ(failed_report_lines(*runner).size(), 1u) << where << ": no second failed report";
          EXPECT_EQ(service.usage_logs().size(), 1u) << where;
          break;
        }
        case Operation::sign_in: {
          ASSERT_EQ(runner->call("sign_in")["ok"], nullptr) << where;
          runner->answer(runner->send({{"navigate", {{"window", "auth"}, {"url", proxy.endpoint() + "/auth-callback?code=" + service.code()}}}}));
          EXPECT_TRUE(wait_until([&] { return signed_in(*runner); })) << where;
          EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com") << where;
          break;
        }
        case Operation::get_me:
          EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com") << where;
          break;
        case Operation::sign_out:
          EXPECT_EQ(runner->call("sign_out").value("ok", json("failed")), nullptr) << where;
          EXPECT_FALSE(fs::exists(data_dir() / "session.json")) << where;
          break;
      }
      expect_installed_means_intact(*runner, app_dir(), where + ", service back");
      EXPECT_EQ(runner->finish(), 0) << where;
      auto after = outside_data_folder(scratch());
      EXPECT_EQ(after, before) << where;
    }
  }
}

// Every request verifies its peer: with a certificate the system does not trust, nothing reaches
// the object store or the web service, and each operation fails as its own failure rules say;
// with the certificate named by SSL_CERT_FILE, the same operations work.
TEST_F(ServiceFaultTest, EveryRequestVerifiesTls) {
  const auto tls = make_test_certificate(scratch().path().string());
  FakeS3 secure_s3(tls);
  FakeService secure_service(tls);
  publish([&](const std::string& key, const std::string& bytes) { secure_s3.put_object(key, bytes); }, "Demo", version);
  auto runner_with = [&](const std::string& s3_endpoint, bool trusting) {
    auto options = standard_runner_options(scratch());
    options.env["AWS_ENDPOINT_URL_S3"] = s3_endpoint;
    for (const auto& [name, value] : keyring_->runner_env()) options.env[name] = value;
    if (trusting) options.env["SSL_CERT_FILE"] = tls.cert_pem_path;
    options.args = secure_service.runner_args();
    options.args.insert(options.args.end(), {"--service-timeout-ms", "3000"});
    auto runner = std::make_unique<Runner>(options);
    runner->wait_s3();
    return runner;
  };
  const auto sign_in = [&](Runner& runner) {
    EXPECT_EQ(runner.call("sign_in")["ok"], nullptr);
    runner.answer(runner.send({{"navigate", {{"window", "auth"}, {"url", secure_service.callback_url() + "?code=" + secure_service.code()}}}}));
  };

  {  // Both peers untrusted: nothing is sent.
    auto runner = runner_with(secure_s3.endpoint(), false);
    EXPECT_EQ(runner->call("get_available_applications", json::object())["err"], "dispatch failure");
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}})["err"], "Failed to get application meta: dispatch failure");
    EXPECT_EQ(runner->call("update_available", {{"appId", APP_ID}})["ok"], false);
    sign_in(*runner);
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
    EXPECT_FALSE(signed_in(*runner));
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "session.json") << json{{"session_id", secure_service.session_id()}}.dump();
    EXPECT_TRUE(runner->call("get_me")["ok"].is_null());
    const auto signed_out = runner->call("sign_out");
    observed("sign-out, untrusted", signed_out.dump());
    ASSERT_TRUE(signed_out["err"].is_string()) << signed_out.dump();
    EXPECT_NE(signed_out["err"].get<std::string>().find("certificate"), std::string::npos) << signed_out.dump();
    EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
    EXPECT_EQ(runner->finish(), 0);
    EXPECT_TRUE(secure_s3.requests().empty());
    EXPECT_TRUE(secure_service.requests().empty());
  }
  {  // The object store trusted over plain HTTP, the usage log's service untrusted.
    auto runner = runner_with(s3.endpoint(), false);
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}})["ok"], nullptr);
    EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}})["ok"], nullptr);
    const auto lines = failed_report_lines(*runner);
    ASSERT_EQ(lines.size(), 2u);
    observed("usage log, untrusted", lines[0]);
    for (const auto& line : lines) EXPECT_NE(line.find("certificate"), std::string::npos) << line;
    EXPECT_EQ(runner->finish(), 0);
    EXPECT_TRUE(secure_service.requests().empty());
  }
  {  // Both trusted through SSL_CERT_FILE: everything works.
    fs::remove_all(data_dir());
    auto runner = runner_with(secure_s3.endpoint(), true);
    EXPECT_EQ(runner->call("get_available_applications", json::object())["ok"].size(), 1u);
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}})["ok"], nullptr);
    sign_in(*runner);
    EXPECT_TRUE(wait_until([&] { return signed_in(*runner); }));
    EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com");
    EXPECT_EQ(runner->call("sign_out")["ok"], nullptr);
    EXPECT_TRUE(failed_report_lines(*runner).empty());
    EXPECT_EQ(runner->finish(), 0);
    EXPECT_EQ(secure_service.usage_logs().size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Security: hostile ids, display names and keys never write or remove outside the application
// folder; the session id never appears in the clear on disk, in output or in process arguments.

class SecurityTest : public ServiceFaultTest {};

// Every file and folder below the scratch folder (the data folder included) with its contents.
std::map<std::string, std::string> everything_below(const fs::path& root, const fs::path& except = {}) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!except.empty() && it->path() == except) {
      it.disable_recursion_pending();
      continue;
    }
    seen[fs::relative(it->path(), root).string()] = it->is_regular_file() ? read_file(it->path()) : "folder";
  }
  return seen;
}

TEST_F(SecurityTest, HostileApplicationIdsTouchNothing) {
  auto runner = start(s3.endpoint());
  fs::create_directories(data_dir() / "applications" / "other.app");
  std::ofstream(data_dir() / "victim.txt") << "data folder";
  std::ofstream(data_dir() / "applications" / "meta.json") << "{}";
  std::ofstream(scratch() / "outside.txt") << "outside";
  const auto before = everything_below(scratch().path());

  const std::vector<std::string> ids{"", ".", "..", "../victim.txt", "applications/..", "a/b", "..\\..", "c:x", "/",
                                     "/etc", std::string("x\0/..", 5), std::string("victim.txt\0x", 12), "..\\victim.txt"};
  for (const auto& id : ids) {
    const json args{{"appId", id}};
    EXPECT_EQ(runner->call("is_installed", args)["ok"], false) << json(id);
    EXPECT_TRUE(runner->call("get_application_local_meta", args)["ok"].is_null()) << json(id);
    EXPECT_EQ(runner->call("update_available", args)["ok"], false) << json(id);
    EXPECT_EQ(runner->call("uninstall_application", args)["err"], NOT_INSTALLED) << json(id);
    EXPECT_EQ(runner->call("launch_application", args)["err"], NOT_INSTALLED) << json(id);
    // Their metadata is looked for in the bucket, where there is none.
    EXPECT_EQ(runner->call("install_application", args)["err"], "Failed to get application meta: service error") << json(id);
    EXPECT_EQ(runner->call("update_application", args)["err"], "Failed to get application meta: service error") << json(id);
  }
  EXPECT_EQ(runner->finish(), 0);
  EXPECT_EQ(everything_below(scratch().path()), before);
}

TEST_F(SecurityTest, HostileMetadataAndKeysStayInsideTheApplicationFolder) {
  auto runner = start(s3.endpoint());
  std::ofstream(scratch() / "outside.txt") << "outside";
  // Each row names a version of its own, so that no hostile key of another row is listed.
  const auto meta_with = [&](const std::string& id, const std::string& display_name, const std::string& v) {
    return json{{"id", id},
                {"display_name", display_name},
                {"latest_version", v},
                {"versions",
                 {{{"version", v}, {"files", json::parse(file_entries_json(version.files))}, {"assets", json::array()}}}}}
        .dump();
  };
  struct Row {
    std::string what;
    std::string id;
    std::string display_name;
    std::string key;     // an object below the version's files prefix, written after its prefix
    std::string answer;  // the rejection, or its start
  };
  const std::string NUL_ID("x\0y", 3);        // the system call would see "x"
  const std::string NUL_NAME("Demo\0x", 6);
  const std::vector<Row> rows{
      {"id ..", "..", "Demo", "", NOT_INSTALLED},
      {"id climbing out", "../../outside", "Demo", "", NOT_INSTALLED},
      {"id with a slash", "a/b", "Demo", "", NOT_INSTALLED},
      {"id with a NUL", NUL_ID, "Demo", "", NOT_INSTALLED},
      {"empty id", "", "Demo", "", NOT_INSTALLED},
      {"display name climbing out", APP_ID, "../../evil", "", "Invalid display name: "},
      {"display name with a backslash", APP_ID, "a\\b", "", "Invalid display name: "},
      {"display name with a colon", APP_ID, "c:evil", "", "Invalid display name: "},
      {"display name with a NUL", APP_ID, NUL_NAME, "", "Invalid display name: "},
      {"key climbing out", APP_ID, "Demo", "../../../escaped.bin", "The object key "},
      {"key climbing out with backslashes", APP_ID, "Demo", "..\\..\\escaped.bin", "The object key "},
      {"key that climbs once the prefix is cut", APP_ID, "Demo", ".{prefix}./escaped.bin", "The object key "},
      {"key through a sub-folder", APP_ID, "Demo", "sub/../../../escaped.bin", "The object key "},
      {"absolute key", APP_ID, "Demo", "/tmp/escaped.bin", "The object key "},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::string v = "1.0." + std::to_string(i);
    fs::remove_all(app_dir());
    fs::create_directories(data_dir() / "applications");
    s3.put_object(META_KEY, meta_with(row.id, row.display_name, v));
    if (!row.key.empty()) {
      std::string key = row.key;
      if (const auto at = key.find("{prefix}"); at != std::string::npos) key.replace(at, 8, files_prefix(v));
      s3.put_object(files_prefix(v) + key, "escaped");
    }
    const auto before = everything_below(scratch().path(), app_dir());

    const auto reply = runner->call("install_application", {{"appId", APP_ID}}, 60s);
    observed(row.what, reply.dump());
    ASSERT_TRUE(reply.contains("err")) << row.what << ": " << reply.dump();
    EXPECT_EQ(reply["err"].get<std::string>().rfind(row.answer, 0), 0u) << row.what << ": " << reply.dump();
    // Outside the application folder nothing changed; inside it nothing escaped either.
    EXPECT_EQ(everything_below(scratch().path(), app_dir()), before) << row.what;
    for (const auto& entry : fs::recursive_directory_iterator(scratch().path()))
      EXPECT_NE(entry.path().filename(), "escaped.bin") << row.what << ": " << entry.path();
    EXPECT_FALSE(fs::exists("/tmp/escaped.bin")) << row.what;
    EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], false) << row.what;
  }

  // Sound metadata naming a version whose prefix holds no hostile key: the same runner installs.
  PublishedVersion sound = version;
  sound.version = "2.0.0";
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", sound);
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  expect_installed_means_intact(*runner, app_dir(), "sound again");
  EXPECT_EQ(runner->finish(), 0);
}

// Processes started by this test binary (the runners), as their command lines and environments.
std::vector<std::string> child_process_texts() {
  std::vector<std::string> texts;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent;
    fields >> state >> parent;
    if (parent != me) continue;
    texts.push_back(read_file(entry.path() / "cmdline") + read_file(entry.path() / "environ"));
  }
  return texts;
}

TEST_F(SecurityTest, TheSessionIdNeverAppearsInTheClear) {
  const std::string secret = "SeCrEt-4b1d9e2f-session";
  service.set_session_id(secret);
  auto options = standard_runner_options(scratch());
  options.env["AWS_ENDPOINT_URL_S3"] = s3.endpoint();
  for (const auto& [name, value] : keyring_->runner_env()) options.env[name] = value;
  options.args = service.runner_args();
  options.args.insert(options.args.end(), {"--service-timeout-ms", "1000"});
  auto runner = std::make_unique<Runner>(options);
  runner->wait_s3();
  const auto expect_nowhere = [&](const std::string& when) {
    for (const auto& [path, bytes] : everything_below(scratch().path()))
      EXPECT_EQ(bytes.find(secret), std::string::npos) << when << ": in " << path;
    for (const auto& line : runner->stdout_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << when << ": " << line;
    EXPECT_EQ(runner->stderr_text().find(secret), std::string::npos) << when;
    for (const auto& text : child_process_texts()) EXPECT_EQ(text.find(secret), std::string::npos) << when;
  };

  // Signed in, the user read, an install and a launch reported, and the service silent.
  ASSERT_EQ(runner->call("sign_in")["ok"], nullptr);
  runner->answer(runner->send({{"navigate", {{"window", "auth"}, {"url", service.callback_url() + "?code=" + service.code()}}}}));
  ASSERT_TRUE(wait_until([&] { return signed_in(*runner); }));
  EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com");
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s)["ok"], nullptr);
  EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}}, 60s)["ok"], nullptr);
  ASSERT_FALSE(child_process_texts().empty()) << "the runner is not found among this process's children";
  expect_nowhere("signed in");
  service.answer(std::string(FakeService::USER_PATH), HttpResponse{.never_answer = true});
  service.answer(std::string(FakeService::SIGN_OUT_PATH), HttpResponse{.never_answer = true});
  EXPECT_TRUE(runner->call("get_me", json::object(), 20s)["ok"].is_null());
  EXPECT_TRUE(runner->call("sign_out", json::object(), 20s)["err"].is_string());
  expect_nowhere("service silent");
  service.restore(std::string(FakeService::USER_PATH));
  service.restore(std::string(FakeService::SIGN_OUT_PATH));
  EXPECT_EQ(runner->call("sign_out")["ok"], nullptr);
  EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
  EXPECT_EQ(runner->finish(), 0);
  expect_nowhere("signed out");

  // Session files written by hand with the id in the clear and something wrong: the failures'
  // texts do not repeat it.
  const std::vector<std::string> damaged{
      "{\"session_id\":\"" + secret,
      "{\"session_id\":\"" + secret + "\",}",
      "{\"session_id\":\"" + secret + "\"} x",
      "{\"session_id\":\"" + secret + "\" \"more\":1}",
      "[\"" + secret + "\"]",
      "{\"other\":\"" + secret + "\"}",
      "{\"session_id\":{\"v\":\"" + secret + "\"}}",
      "{\"session_id\":[\"" + secret + "\"]}",
  };
  for (const auto& text : damaged) {
    std::ofstream(data_dir() / "session.json", std::ios::trunc) << text;
    Runner reader(options);
    EXPECT_TRUE(reader.call("get_me")["ok"].is_null()) << text;
    const auto reply = reader.call("sign_out");
    ASSERT_TRUE(reply["err"].is_string()) << text << ": " << reply.dump();
    EXPECT_EQ(reply["err"].get<std::string>().find(secret), std::string::npos) << text << ": " << reply.dump();
    EXPECT_EQ(reader.finish(), 0);
    for (const auto& line : reader.stdout_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << text << ": " << line;
    EXPECT_EQ(reader.stderr_text().find(secret), std::string::npos) << text;
  }
  EXPECT_EQ(service.requests_to(FakeService::SIGN_OUT_PATH).size(), 2u) << "a damaged file was sent";
}

}  // namespace
}  // namespace vl::test
