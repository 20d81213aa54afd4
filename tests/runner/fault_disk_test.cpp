#include "runner/fault_matrix.h"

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

}  // namespace
}  // namespace vl::test
