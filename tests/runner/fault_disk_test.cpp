#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/download.h"
#include "runner/fault_matrix.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace vl::test {
namespace {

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
// A power cut after an install answered: the data folder on an ext4 image of its own, cut off
// with the file system's shutdown without flushing its journal (what a power cut leaves on the
// disk), then mounted again. What the install vouched for must be on the disk by its answer.

// The shutdown request of ext4 (and xfs), and its flag that drops what the journal holds in memory.
constexpr unsigned long EXT4_IOC_SHUTDOWN = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t EXT4_GOING_FLAGS_NOLOGFLUSH = 0x2;

int run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// An ext4 image file mounted through a loop device at `where`. Needs root and loop devices;
// otherwise mounted() is false and why() says why.
class Ext4Image {
 public:
  Ext4Image(const fs::path& image, const fs::path& where, int mebibytes) : image_(image), where_(where) {
    fs::create_directories(where);
    if (run_quietly("truncate -s " + std::to_string(mebibytes) + "M '" + image.string() + "'") != 0 ||
        run_quietly("mkfs.ext4 -q -F '" + image.string() + "'") != 0) {
      why_ = "cannot make an ext4 image (mkfs.ext4)";
    } else if (!mount()) {
      why_ = "cannot mount an ext4 image on a loop device (needs root and /dev/loop*)";
    }
  }
  ~Ext4Image() {
    if (mounted_) unmount();
  }
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;

  bool mounted() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // The power cut: every write not yet on the disk is lost, the journal's open transaction too.
  bool cut_power() {
    UniqueFd root(::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::uint32_t flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
    return root && ::ioctl(root.get(), EXT4_IOC_SHUTDOWN, &flags) == 0;
  }
  // Unmounted (once nothing holds it open) and mounted again: the journal is replayed.
  bool mount_again() { return unmount() && mount(); }

 private:
  bool mount() {
    mounted_ = run_quietly("mount -t ext4 -o loop '" + image_.string() + "' '" + where_.string() + "'") == 0;
    return mounted_;
  }
  bool unmount() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::umount2(where_.c_str(), 0) == 0) {
        mounted_ = false;
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  fs::path image_;
  fs::path where_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(DiskFaultTest, APowerCutAfterTheInstallAnsweredLeavesItInstalledAndIntact) {
  PublishedVersion v{.version = "1.0.0", .files = {{"Demo.exe", REPORTING_PROGRAM}}, .assets = {}, .asset_bytes = "ASSET"};
  v.files.push_back({"data/big.bin", patterned(3 << 20, 'b')});
  for (char c : std::string("abcdefgh")) v.files.push_back({std::string("small/") + c + ".bin", patterned(5000, c)});
  publish_version(v);

  // 0 ms: right at the answer; later ones give the writeback and the journal time of their own.
  for (const auto after : {0ms, 500ms, 2000ms}) {
    const std::string where = "power cut " + std::to_string(after.count()) + " ms after the answer";
    fresh_scratch();
    Ext4Image disk(scratch() / "disk.img", mount_point(), 64);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    {
      auto runner = start(s3.endpoint());
      ASSERT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr)
          << where;
      std::this_thread::sleep_for(after);
      ASSERT_TRUE(disk.cut_power()) << where << ": " << std::strerror(errno);
      runner->kill();
    }
    ASSERT_TRUE(disk.mount_again()) << where;

    auto runner = start(s3.endpoint());
    EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true) << where;
    expect_installed_means_intact(*runner, app_dir(), where);
    EXPECT_EQ(read_file(app_dir() / "Demo.assets" / build_settings().asset_object_name), "ASSET") << where;
    EXPECT_EQ(runner->finish(), 0);
  }
}

// Where no loop mount is allowed the power cut cannot be made; the order of the calls still shows
// the rule: every downloaded file, and the folders on the way to it from the data folder, are
// synced after the last file was made and before the rename that makes "meta.json" count.
TEST_F(DiskFaultTest, TheDownloadedFilesAreSyncedBeforeMetaJsonIsRenamedIntoPlace) {
  if (run_quietly("strace -V") != 0) GTEST_SKIP() << "no strace to watch the calls with";
  PublishedVersion v{.version = "1.0.0", .files = {{"Demo.exe", REPORTING_PROGRAM}}, .assets = {}, .asset_bytes = "ASSET"};
  for (char c : std::string("abcdef")) v.files.push_back({std::string("lib/") + c + ".bin", patterned(200'000, c)});
  publish_version(v);
  auto runner = start(s3.endpoint());

  const fs::path trace = scratch() / "calls.txt";
  const std::string pid = std::to_string(runner->pid());
  const std::string trace_path = trace.string();
  // -y: each descriptor with the path it stands for.
  std::vector<const char*> argv{"strace", "-f", "-qq", "-y", "-p", pid.c_str(),
                                "-e", "trace=openat,syncfs,fsync,fdatasync,rename,renameat,renameat2",
                                "-o", trace_path.c_str(), nullptr};
  pid_t tracer = -1;
  ASSERT_EQ(::posix_spawnp(&tracer, "strace", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ), 0);
  // Watched once every thread of the runner has strace as its tracer.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    bool all = true, any = false;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / pid / "task", ec)) {
      const auto status = read_file(task.path() / "status");
      const auto at = status.find("TracerPid:");
      any = true;
      if (at == std::string::npos || std::atoi(status.c_str() + at + 10) == 0) all = false;
    }
    return any && all;
  }));
  const auto reply = runner->call("install_application", {{"appId", APP_ID}}, 60s);
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  ASSERT_EQ(reply.value("ok", json("failed")), nullptr) << reply.dump();

  std::vector<std::string> lines;
  std::istringstream text(read_file(trace));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const std::string asset = build_settings().asset_object_name;
  std::optional<std::size_t> last_file_made, meta_renamed;
  std::vector<std::pair<std::size_t, std::string>> synced;  // line, path
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const bool creates = line.find("O_CREAT") != std::string::npos;
    if (creates && (line.find(".bin\"") != std::string::npos || line.find("\"" + asset + "\"") != std::string::npos ||
                    line.find("\"Demo.exe\"") != std::string::npos))
      last_file_made = i;
    if (const auto at = line.find("fsync("); at != std::string::npos) {
      const auto open = line.find('<', at), close = line.find('>', at);
      if (open != std::string::npos && close != std::string::npos) synced.emplace_back(i, line.substr(open + 1, close - open - 1));
    }
    if (line.find("rename") != std::string::npos && line.find("meta.json\"") != std::string::npos &&
        line.find("unfinished") == std::string::npos)
      meta_renamed = i;
  }
  const auto calls = [&] {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  };
  ASSERT_TRUE(last_file_made && meta_renamed) << calls();
  std::vector<fs::path> expected{app_dir(), app_dir().parent_path(), data_dir(), app_dir() / "Demo.app",
                                 app_dir() / "Demo.app" / "lib", app_dir() / "Demo.assets" / asset,
                                 app_dir() / "Demo.assets"};
  for (const auto& f : v.files) expected.push_back(app_dir() / "Demo.app" / f.path);
  for (const auto& path : expected) {
    const auto real = fs::canonical(path).string();
    const bool between = std::ranges::any_of(synced, [&](const auto& call) {
      return call.second == real && call.first > *last_file_made && call.first < *meta_renamed;
    });
    EXPECT_TRUE(between) << real << " was not synced between the last file made and the rename of meta.json\n"
                         << calls();
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile bodies on a small tmpfs data folder: a download takes no more disk than its listing
// states, and no space stays reserved past a file's length after any end.

// Bytes that the files below `dir` hold past their lengths (rounded up to whole pages).
std::int64_t blocks_past_lengths(const fs::path& dir) {
  std::int64_t hidden = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::int64_t shown = (info.st_size + 4095) / 4096 * 4096;
    hidden += std::max<std::int64_t>(0, static_cast<std::int64_t>(info.st_blocks) * 512 - shown);
  }
  return hidden;
}

TEST_F(DiskFaultTest, ABodyLongerThanItsListingFailsThePartAndTakesNoMoreDisk) {
  const PublishedVersion v{.version = "1.0.0",
                           .files = {{"Demo.exe", REPORTING_PROGRAM}, {"data.bin", patterned(1 << 20, 'd')}},
                           .assets = {},
                           .asset_bytes = "ASSET"};
  publish_version(v);
  const std::string key = files_prefix(v.version) + "data.bin";
  const std::string expected_error = longer_than_listed_text(key, 1 << 20);
  struct Row {
    const char* peer;
    HttpResponse answer;
  };
  const std::vector<Row> rows{
      {"endless chunked body", {.body = patterned(64 << 10, 'x'), .repeat_body = true, .chunked = true}},
      {"endless close-delimited body", {.body = patterned(64 << 10, 'x'), .omit_content_length = true, .repeat_body = true}},
      {"a terabyte stated, sent endlessly", {.body = "x", .endless_body = true}},
      {"one byte more than listed, trickled, close-delimited",
       {.body = patterned((1 << 20) + 1, 'd'), .omit_content_length = true, .chunk_size = 64 << 10,
        .chunk_delay = 5ms}},
  };
  for (const auto& row : rows) {
    fresh_scratch();
    TmpfsMount disk(mount_point(), "size=32m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    s3.set_override([&](const HttpRequest& request) -> std::optional<HttpResponse> {
      if (s3.key_of(request) == key) return row.answer;
      return std::nullopt;
    });
    auto runner = start(s3.endpoint());
    const auto [reply, took] = timed(*runner, "install_application", 60s);
    observed(row.peer, reply.dump() + " in " + std::to_string(took.count()) + " ms");
    EXPECT_EQ(reply.value("err", json("")), expected_error) << row.peer << ": " << reply.dump();
    EXPECT_LT(took, 20s) << row.peer;
    std::error_code ec;
    const auto written = fs::file_size(app_dir() / "Demo.app" / "data.bin", ec);
    if (!ec) EXPECT_LE(written, 1u << 20) << row.peer;
    EXPECT_LE(fs::space(mount_point()).capacity - fs::space(mount_point()).free, 2u << 20) << row.peer;
    EXPECT_EQ(blocks_past_lengths(data_dir()), 0) << row.peer;
    expect_installed_means_intact(*runner, app_dir(), row.peer);

    s3.set_override(nullptr);  // the honest store again: the same runner installs
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr)
        << row.peer;
    expect_installed_means_intact(*runner, app_dir(), std::string(row.peer) + ", then honest");
    EXPECT_EQ(runner->finish(), 0);
  }
}

// A trickling honest body: while it comes, and after the runner is killed mid-way, the file holds
// no space its length does not show; an object larger than the disk fails with the system's text
// and keeps nothing hidden either, and a later smaller install takes its place.
TEST_F(DiskFaultTest, NoSpaceStaysReservedPastAFilesLengthAfterAnyEnd) {
  TmpfsMount disk(mount_point(), "size=24m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  PublishedVersion v{.version = "1.0.0",
                     .files = {{"Demo.exe", REPORTING_PROGRAM}, {"data.bin", patterned(8 << 20, 't')}},
                     .assets = {},
                     .asset_bytes = "ASSET"};
  publish_version(v);
  const std::string key = files_prefix(v.version) + "data.bin";
  const fs::path file = app_dir() / "Demo.app" / "data.bin";
  s3.set_override([&](const HttpRequest& request) -> std::optional<HttpResponse> {
    if (s3.key_of(request) != key) return std::nullopt;
    return HttpResponse{.body = v.files[1].bytes, .chunk_size = 16 << 10, .chunk_delay = 20ms};
  });
  {
    auto runner = start(s3.endpoint());
    runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      return fs::file_size(file, ec) >= (64u << 10) && !ec;
    }));
    EXPECT_EQ(blocks_past_lengths(data_dir()), 0) << "while it trickles";
    runner->kill();
  }
  EXPECT_EQ(blocks_past_lengths(data_dir()), 0) << "after kill -9";

  // Larger than the whole disk: the writes fail, and what they wrote shows in the file's length.
  PublishedVersion huge = v;
  huge.files[1].bytes = patterned(32 << 20, 'h');
  publish_version(huge);
  s3.set_override(nullptr);
  auto runner = start(s3.endpoint());
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("err", json("")),
            "No space left on device");
  EXPECT_EQ(blocks_past_lengths(data_dir()), 0) << "after the disk filled";

  PublishedVersion small = v;
  small.version = "1.0.1";
  small.files[1].bytes = patterned(2 << 20, 's');
  publish_version(small);
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  expect_installed_means_intact(*runner, app_dir(), "a smaller version after the disk filled");
  EXPECT_EQ(blocks_past_lengths(data_dir()), 0);
  EXPECT_LE(fs::space(mount_point()).capacity - fs::space(mount_point()).free, 4u << 20)
      << "the failed object's space was not given back";
  EXPECT_EQ(runner->finish(), 0);
}

}  // namespace
}  // namespace vl::test
