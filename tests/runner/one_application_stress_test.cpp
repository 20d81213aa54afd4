// Random install, uninstall, update and launch calls on one application, several at once, round
// after round, through the command runner. While they run, a watcher samples the disk: whenever
// "meta.json" stays in place around a check of its files, every file it lists must be intact.
// After every round, once each call has answered, the launcher itself must say the same.
#include <sys/stat.h>

#include <random>

#include "runner/fault_matrix.h"

namespace vl::test {
namespace {

constexpr int ROUNDS = 60;
constexpr int MAX_CALLS_PER_ROUND = 6;

// A program that writes nothing, so that only the operations change the folder.
const std::string QUIET_PROGRAM = "#!/bin/sh\nexit 0\n";

// Several files per download part, so that a part still has files to fetch after another call
// has changed the folder. One version only: then no operation may ever show "meta.json" beside a
// file that fails its check, not even while it runs.
PublishedVersion published_version() {
  PublishedVersion v{.version = "1.0.0", .files = {{"Demo.exe", QUIET_PROGRAM}}, .assets = {}, .asset_bytes = "ASSET"};
  for (std::size_t i = 0; i < 11; ++i) {
    v.files.push_back({(i % 3 == 0 ? "sub/" : "") + std::to_string(i) + ".bin",
                       patterned((16 << 10) + i * 1024, static_cast<char>('a' + i))});
  }
  return v;
}

// Which "meta.json" stands: a replaced or re-created file has another inode or change time.
std::optional<std::pair<ino_t, long long>> meta_identity(const fs::path& meta) {
  struct stat info {};
  if (::stat(meta.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_ino, static_cast<long long>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// Samples the application folder until stopped; keeps a description of every broken state seen.
class InvariantWatcher {
 public:
  explicit InvariantWatcher(fs::path app_dir) : app_dir_(std::move(app_dir)), thread_([this] { watch(); }) {}
  ~InvariantWatcher() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> breaches() const {
    std::lock_guard lock(mutex_);
    return breaches_;
  }
  int samples() const { return samples_; }

 private:
  void watch() {
    while (!stop_) {
      sample();
      std::this_thread::sleep_for(1ms);
    }
  }

  void sample() {
    const auto meta_path = app_dir_ / "meta.json";
    const auto before = meta_identity(meta_path);
    if (!before) return;
    const auto meta = json::parse(read_file(meta_path), nullptr, false);
    if (!meta.is_object() || !meta.contains("files")) return;  // replaced while read: not one state
    std::vector<std::string> failing;
    for (const auto& f : meta["files"]) {
      const auto path = app_dir_ / (meta["display_name"].get<std::string>() + ".app") / f["path"].get<std::string>();
      if (sha256_hex(read_file(path)) != f["sha256"]) failing.push_back(f["path"].get<std::string>());
    }
    ++samples_;
    // Only a state that held for the whole sample counts: the same "meta.json" before and after.
    if (failing.empty() || meta_identity(meta_path) != before) return;
    std::lock_guard lock(mutex_);
    breaches_.push_back("installed while " + failing.front() + " fails its check");
  }

  fs::path app_dir_;
  std::atomic<bool> stop_{false};
  std::atomic<int> samples_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> breaches_;
  std::thread thread_;  // last: starts once the rest is in place
};

class OneApplicationStressTest : public FaultMatrix {
 protected:
  FakeS3 s3;

  void SetUp() override {
    const auto v = published_version();
    publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", v);
    std::map<std::string, std::string> bodies;
    for (const auto& f : v.files) bodies[files_prefix(v.version) + f.path] = f.bytes;
    // The files trickle a little, so that the calls of a round overlap in the middle of downloads.
    s3.set_override([this, bodies](const HttpRequest& request) -> std::optional<HttpResponse> {
      const auto key = s3.key_of(request);
      if (!key || !bodies.contains(*key)) return std::nullopt;
      return HttpResponse{.body = bodies.at(*key), .chunk_size = 4 << 10, .chunk_delay = 2ms};
    });
  }
  void TearDown() override { s3.set_override(nullptr); }
};

TEST_F(OneApplicationStressTest, RandomCallsOnOneApplicationNeverShowItInstalledWithAFileThatFailsItsCheck) {
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  RecordProperty("seed", std::to_string(seed));
  auto runner = start(s3.endpoint());
  const auto before = outside_data_folder(scratch());

  // Each command with the answers it may give when nothing else goes wrong. Installs and launches
  // come more often, so that rounds find the application installed.
  const std::vector<std::pair<std::string, std::vector<json>>> commands{
      {"install_application", {nullptr}},
      {"uninstall_application", {nullptr, NOT_INSTALLED}},
      {"update_application", {nullptr, NOT_INSTALLED}},
      {"launch_application", {nullptr, NOT_INSTALLED}},
  };
  std::discrete_distribution<std::size_t> pick{4, 2, 2, 3};
  std::map<std::string, int> tally;
  InvariantWatcher watcher(app_dir());
  for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
    const int count = 2 + static_cast<int>(random() % (MAX_CALLS_PER_ROUND - 1));
    std::vector<std::pair<int, std::size_t>> sent;  // id, command
    std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round) + ":";
    for (int i = 0; i < count; ++i) {
      const auto which = pick(random);
      sent.emplace_back(runner->send({{"cmd", commands[which].first}, {"args", {{"appId", APP_ID}}}}), which);
      where += " " + commands[which].first;
    }
    for (const auto& [id, which] : sent) {
      const auto reply = runner->answer(id, 60s);
      const auto& [command, allowed] = commands[which];
      const json answer = reply.contains("ok") ? reply["ok"] : reply.value("err", json("no answer"));
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), answer), allowed.end())
          << where << ": " << command << " answered " << reply.dump();
      ++tally[command + " " + answer.dump()];
    }
    expect_installed_means_intact(*runner, app_dir(), where);
    const auto breaches = watcher.breaches();
    EXPECT_TRUE(breaches.empty()) << where << ": " << breaches.front();
  }
  for (const auto& [what, count] : tally) observed(what, std::to_string(count));
  observed("watcher samples of an installed state", std::to_string(watcher.samples()));
  EXPECT_EQ(runner->finish(), 0);
  EXPECT_EQ(outside_data_folder(scratch()), before);
}

}  // namespace
}  // namespace vl::test
