// Install and update against a real S3 server and the fake web service: files, events,
// "meta.json" and usage reports as the user and the service see them.
#include <future>
#include <set>

#include "runner/install_fixture.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

const PublishedVersion V1{
    .version = "1.0.0",
    .files = {{"Demo.exe", REPORTING_PROGRAM}, {"data/big.bin", patterned(3 << 20)}, {"readme.txt", "hello"},
              {"empty.dat", ""}, {"old-only.txt", "only in 1.0.0"}},
    .assets = {{"listed.png", "listed only"}},
    .asset_bytes = "ASSET 1",
};
const PublishedVersion V2{
    .version = "1.1.0",
    .files = {{"Demo.exe", REPORTING_PROGRAM}, {"data/big.bin", patterned(1 << 20)}, {"readme.txt", "hello again"}},
    .assets = {},
    .asset_bytes = "ASSET 2",
};

fs::path asset_path(const fs::path& assets_dir) { return assets_dir / build_settings().asset_object_name; }

class InstallTest : public InstallFixture {};

TEST_F(InstallTest, InstallWritesEveryFileReportsEachChunkAndSendsOneReport) {
  publish("Demo", "1.0.0", {V1});
  s3.put_object(version_prefix(APP_ID, "1.0.0", "assets") + "not-the-asset", "skipped");

  EXPECT_EQ(call("install_application"), (json{{"id", 2}, {"ok", nullptr}}));

  for (const auto& f : V1.files) EXPECT_EQ(sha256_hex(read_file(app_dir() / "Demo.app" / f.path)), sha256_hex(f.bytes)) << f.path;
  EXPECT_EQ(read_file(asset_path(app_dir() / "Demo.assets")), "ASSET 1");
  EXPECT_FALSE(fs::exists(app_dir() / "Demo.assets" / "not-the-asset"));
  EXPECT_EQ(read_file(app_dir() / "meta.json"), local_meta_text(APP_ID, "Demo", "1.0.0", V1.files, V1.assets));

  // One event per chunk: per file the counts only grow and end at the object's length.
  std::map<std::string, std::int64_t> last;
  for (const auto& event : runner->events()) {
    ASSERT_EQ(event["event"], "vorlenix-launcher://install-progress/" + APP_ID);
    const auto& p = event["payload"];
    const auto file = p["file"].get<std::string>();
    EXPECT_GE(p["current"].get<std::int64_t>(), last[file]) << file;
    last[file] = p["current"].get<std::int64_t>();
    EXPECT_GE(p["total"].get<std::int64_t>(), p["current"].get<std::int64_t>());
  }
  for (const auto& f : V1.files) {
    const auto key = version_prefix(APP_ID, "1.0.0", "app") + f.path;
    if (f.bytes.empty()) {
      EXPECT_FALSE(last.contains(key)) << "an empty object raises no event";
    } else {
      EXPECT_EQ(last[key], static_cast<std::int64_t>(f.bytes.size())) << key;
    }
  }
  EXPECT_EQ(last[version_prefix(APP_ID, "1.0.0", "assets") + build_settings().asset_object_name], 7);

  const auto usage_file = read_file(runner_data_dir(scratch) / "usage.json");
  ASSERT_EQ(usage_file.size(), 56u);
  const auto usage_id = json::parse(usage_file)["usage_id"];
  EXPECT_EQ(service.usage_logs(), (std::vector<json>{{{"id", usage_id}, {"productId", APP_ID}, {"type", "install"}}}));
}

// The store pages its listing by 1,000 keys: every page of the version's files is installed.
TEST_F(InstallTest, AnApplicationOfMoreFilesThanOnePageListsInstallsEveryFile) {
  PublishedVersion many{.version = "2.0.0", .files = {{"Demo.exe", REPORTING_PROGRAM}}, .assets = {}, .asset_bytes = "ASSET"};
  for (int i = 0; i < 1234; ++i) many.files.push_back({"files/" + std::to_string(i) + ".txt", "file " + std::to_string(i)});
  // Uploaded from a few threads at once: s3rver takes a while per object.
  std::vector<std::future<void>> uploads;
  for (std::size_t t = 0; t < 4; ++t) {
    uploads.push_back(std::async(std::launch::async, [&, t] {
      for (std::size_t i = t; i < many.files.size(); i += 4)
        s3.put_object(version_prefix(APP_ID, many.version, "app") + many.files[i].path, many.files[i].bytes);
    }));
  }
  for (auto& upload : uploads) upload.get();
  publish("Demo", many.version, {PublishedVersion{.version = many.version, .files = {}, .assets = {}, .asset_bytes = "ASSET"}});
  // The metadata lists every file (publish above wrote only the asset and the icon).
  nlohmann::json meta{{"id", APP_ID}, {"display_name", "Demo"}, {"latest_version", many.version},
                      {"versions", {{{"version", many.version}, {"files", json::parse(file_entries_json(many.files))},
                                     {"assets", json::array()}}}}};
  s3.put_object("applications/" + APP_ID + "/" + TRIPLE + "/meta.json", meta.dump());

  EXPECT_EQ(call("install_application"), (json{{"id", 2}, {"ok", nullptr}}));
  std::size_t intact = 0;
  for (const auto& f : many.files) intact += read_file(app_dir() / "Demo.app" / f.path) == f.bytes;
  EXPECT_EQ(intact, many.files.size());
  EXPECT_EQ(call("is_installed")["ok"], true);
  EXPECT_EQ(call("update_available")["ok"], false);
}

TEST_F(InstallTest, AnIntactLatestVersionIsLeftAloneAndADamagedOneIsFetchedWhole) {
  publish("Demo", "1.0.0", {V1});
  ASSERT_EQ(call("install_application")["ok"], nullptr);
  const auto events_after_first = runner->events().size();
  const auto written = fs::last_write_time(app_dir() / "meta.json");

  EXPECT_EQ(call("install_application")["ok"], nullptr);
  EXPECT_EQ(runner->events().size(), events_after_first);
  EXPECT_EQ(service.usage_logs().size(), 1u);
  EXPECT_EQ(fs::last_write_time(app_dir() / "meta.json"), written);

  std::ofstream(app_dir() / "Demo.app" / "readme.txt") << "changed";
  EXPECT_EQ(call("install_application")["ok"], nullptr);
  std::set<std::string> refetched;
  for (std::size_t i = events_after_first; i < runner->events().size(); ++i)
    refetched.insert(runner->events()[i]["payload"]["file"].get<std::string>());
  EXPECT_TRUE(refetched.contains(version_prefix(APP_ID, "1.0.0", "app") + "data/big.bin"));
  EXPECT_EQ(read_file(app_dir() / "Demo.app" / "readme.txt"), "hello");
  EXPECT_EQ(service.usage_logs().size(), 2u);
}

TEST_F(InstallTest, InstallOverAnEarlierVersionKeepsItsExtraFilesWhileUpdateStartsAfresh) {
  publish("Demo", "1.0.0", {V1});
  ASSERT_EQ(call("install_application")["ok"], nullptr);
  publish("Demo", "1.1.0", {V1, V2});
  EXPECT_EQ(call("update_available")["ok"], true);

  ASSERT_EQ(call("install_application")["ok"], nullptr);
  EXPECT_TRUE(fs::exists(app_dir() / "Demo.app" / "old-only.txt"));
  EXPECT_EQ(read_file(app_dir() / "meta.json"), local_meta_text(APP_ID, "Demo", "1.1.0", V2.files, V2.assets));
  EXPECT_EQ(call("update_available")["ok"], false);

  ASSERT_EQ(call("update_application")["ok"], nullptr);
  EXPECT_FALSE(fs::exists(app_dir() / "Demo.app" / "old-only.txt"));
  EXPECT_EQ(read_file(app_dir() / "Demo.app" / "readme.txt"), "hello again");
  EXPECT_EQ(read_file(asset_path(app_dir() / "Demo.assets")), "ASSET 2");
  const auto logs = service.usage_logs();
  ASSERT_EQ(logs.size(), 3u);
  for (const auto& log : logs) EXPECT_EQ(log["type"], "install");
}

TEST_F(InstallTest, FailuresRejectWithTheirTextsAndLeaveTheDiskAsDescribed) {
  struct Case {
    const char* what;
    const char* command;
    json meta;  // null: no metadata object at all
    std::string rejection;
    bool app_folder_after;
  };
  const auto versions = json::array({{{"version", "1.0.0"}, {"files", json::array()}, {"assets", json::array()}}});
  const std::vector<Case> cases{
      {"no metadata", "install_application", nullptr, "Failed to get application meta: service error", false},
      {"latest names no version", "install_application",
       {{"id", APP_ID}, {"display_name", "Demo"}, {"latest_version", "1.0.0 "}, {"versions", versions}},
       "Version 1.0.0  not found in metadata", true},
      {"metadata id climbs out", "install_application",
       {{"id", ".."}, {"display_name", "Demo"}, {"latest_version", "1.0.0"}, {"versions", versions}},
       "Application is not installed", false},
      {"display name with a slash", "install_application",
       {{"id", APP_ID}, {"display_name", "a/b"}, {"latest_version", "1.0.0"}, {"versions", versions}},
       "Invalid display name: a/b", false},
      {"update of an application that is not installed", "update_application",
       {{"id", APP_ID}, {"display_name", "Demo"}, {"latest_version", "1.0.0"}, {"versions", versions}},
       "Application is not installed", false},
  };
  const auto meta_key = "applications/" + APP_ID + "/" + TRIPLE + "/meta.json";
  for (const auto& c : cases) {
    fs::remove_all(runner_data_dir(scratch) / "applications");
    if (c.meta.is_null()) {
      s3.delete_object(meta_key);
    } else {
      s3.put_object(meta_key, c.meta.dump());
    }
    EXPECT_EQ(call(c.command)["err"], c.rejection) << c.what;
    EXPECT_EQ(fs::exists(app_dir()), c.app_folder_after) << c.what;
    if (c.app_folder_after) EXPECT_TRUE(fs::is_empty(app_dir())) << c.what;
    EXPECT_FALSE(fs::exists(runner_data_dir(scratch) / "applications" / "..")  && fs::exists(runner_data_dir(scratch) / "meta.json"))
        << c.what;
  }
  EXPECT_TRUE(service.usage_logs().empty());
  EXPECT_TRUE(runner->events().empty());
}

TEST_F(InstallTest, AFailedUsageReportPrintsOneLineAndTheInstallStillSucceeds) {
  publish("Demo", "1.0.0", {V1});
  auto options = standard_runner_options(scratch);
  options.env["AWS_ENDPOINT_URL_S3"] = s3.endpoint();
  options.args = {"--service-base", "http://127.0.0.1:9", "--callback-url", "http://127.0.0.1:9/auth-callback"};
  Runner offline(options);
  offline.wait_s3();
  EXPECT_EQ(offline.call("install_application", {{"appId", APP_ID}})["ok"], nullptr);
  const auto lines = offline.other_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Failed to send launch log: ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("Failed to send launch log: ").size());
}

}  // namespace
}  // namespace vl::test
