#pragma once
// Common ground of the fault matrix: every operation of the launcher under the faults of its peers
// and its disk, through the command runner against s3rver (behind a proxy that can kill it), the
// fake S3 and the fake web service. Each case checks the answer, the files on disk and that the
// next operation works; all of them check that every call is answered exactly once within a
// bounded time, that nothing outside the data folder changes, and that an application reported
// installed has files that pass its check. docs/fault-matrix.md lists the cases with what they
// expect.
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
#include "support/wait_until.h"

namespace vl::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline const std::string META_KEY = "applications/" + APP_ID + "/" + TRIPLE + "/meta.json";
inline const std::string NOT_INSTALLED = "Application is not installed";

inline std::string files_prefix(const std::string& version) { return "applications/" + APP_ID + "/" + TRIPLE + "/" + version + "/app/"; }
inline std::string assets_prefix(const std::string& version) {
  return "applications/" + APP_ID + "/" + TRIPLE + "/" + version + "/assets/";
}

inline std::string patterned(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7 + seed) & 0xff);
  return bytes;
}

// Puts one version and its metadata through `put(key, bytes)`, for s3rver and the fake S3 alike.
template <class Put>
inline void publish(Put put, const std::string& display_name, const PublishedVersion& v, bool with_asset = true) {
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
inline std::map<std::string, std::string> outside_data_folder(const ScratchDir& scratch) {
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
inline void expect_each_answered_once(const Runner& runner, const std::vector<int>& ids, const std::string& where) {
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
inline bool event_after_answer(const Runner& runner, int id) {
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
inline void observed(const std::string& where, const std::string& what) { ::testing::Test::RecordProperty(where, what); }

// The largest resident size that the runner has had so far, as /proc reports it ("25948 kB").
inline std::string peak_resident_size(const Runner& runner) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(runner.pid()) / "status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return line.substr(line.find_first_not_of(" \t", 6));
  return "unknown";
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
inline void expect_installed_means_intact(Runner& runner, const fs::path& app_dir, const std::string& where) {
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
// The web service down (the port refuses) or never answering, behind a proxy in front of the fake
// service, during install, launch, sign-in completion, get_me and sign-out. Requests time out
// after one second; the next operation, with the service back, works in the same runner.

inline bool signed_in(const Runner& runner) {
  for (const auto& event : runner.events())
    if (event["event"] == "vorlenix-launcher://signed-in") return true;
  return false;
}

inline int port_of(const std::string& base_url) { return std::stoi(base_url.substr(base_url.rfind(':') + 1)); }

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

  inline static std::unique_ptr<PrivateKeyring> keyring_;
  FakeS3 s3;
  const PublishedVersion version{.version = "1.0.0",
                                 .files = {{"Demo.exe", REPORTING_PROGRAM}, {"a.bin", patterned(4096, 'a')}},
                                 .assets = {},
                                 .asset_bytes = "ASSET"};
};

}  // namespace vl::test
