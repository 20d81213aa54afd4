// Launching an installed application: the integrity check first, then the first "exe" file of
// the program folder, started with the asset folder in its environment, then the usage report.
#include <chrono>
#include <thread>

#include "runner/install_fixture.h"
#include "support/open_descriptors.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LaunchTest : public InstallFixture {
 protected:
  // An installed application made by hand: the program folder holds `files` plus `extra`
  // (names that "meta.json" does not list, "/" at the end for a folder).
  void install_by_hand(const std::vector<PublishedFile>& files, const std::vector<std::string>& extra = {}) {
    const auto program = app_dir() / "Demo.app";
    fs::create_directories(program);
    for (const auto& f : files) std::ofstream(program / f.path, std::ios::binary) << f.bytes;
    for (const auto& name : extra) {
      if (name.ends_with('/')) fs::create_directories(program / name);
      else std::ofstream(program / name) << REPORTING_PROGRAM;
    }
    std::ofstream(app_dir() / "meta.json") << local_meta_text(APP_ID, "Demo", "1.0.0", files, {});
  }

  std::string launched_report(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = read_file(app_dir() / "launched.txt");
      if (text.find("END") != std::string::npos) return text;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
};

TEST_F(LaunchTest, StartsTheProgramInItsFolderWithTheAssetPathAndReportsTheStart) {
  install_by_hand({{"Demo.exe", REPORTING_PROGRAM}, {"data.bin", "data"}});
  EXPECT_EQ(call("launch_application")["ok"], nullptr);
  const auto expected_assets = runner_data_dir(scratch).string() + "/applications/" + APP_ID + "/Demo.assets";
  EXPECT_EQ(launched_report(), (app_dir() / "Demo.app").string() + "\n" + expected_assets + "\nEND\n");
  const auto logs = service.usage_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["productId"], APP_ID);
  EXPECT_EQ(logs[0]["type"], "launch");
}

TEST_F(LaunchTest, TheLauncherOwnAssetVariableIsReplaced) {
  auto options = standard_runner_options(scratch);
  options.env["VORLENIX_APP_ASSETS_PATH"] = "/from/the/launcher";
  start_runner(options);
  install_by_hand({{"Demo.exe", REPORTING_PROGRAM}});
  EXPECT_EQ(call("launch_application")["ok"], nullptr);
  EXPECT_NE(launched_report().find("/Demo.assets\n"), std::string::npos);
}

// After an install the launcher holds pooled connections to the store; the started application
// inherits none of them, nor any other descriptor but the standard three.
TEST_F(LaunchTest, TheStartedApplicationHoldsOnlyTheStandardStreams) {
  const std::string program = "#!/bin/sh\nexec '" + report_descriptors_program().string() + "' ../descriptors.txt\n";
  publish("Demo", "1.0.0", {{.version = "1.0.0", .files = {{"Demo.exe", program}}, .assets = {}, .asset_bytes = "A"}});
  ASSERT_EQ(call("install_application")["ok"], nullptr);
  ASSERT_EQ(call("launch_application")["ok"], nullptr);
  const auto open = read_descriptor_report(app_dir() / "descriptors.txt", 10s);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->size(), 3u) << ::testing::PrintToString(*open);
}

TEST_F(LaunchTest, RefusalsStartNothingAndReportNothing) {
  struct Case {
    const char* what;
    std::vector<PublishedFile> files;
    std::vector<std::string> extra;
    std::function<void(const fs::path& program)> damage;
    std::string rejection;
  };
  const auto none = [](const fs::path&) {};
  const std::vector<Case> cases{
      {"a listed file altered", {{"Demo.exe", REPORTING_PROGRAM}, {"data.bin", "data"}}, {},
       [](const fs::path& p) { std::ofstream(p / "data.bin") << "changed"; }, "Application is not installed"},
      {"a listed file missing", {{"Demo.exe", REPORTING_PROGRAM}, {"data.bin", "data"}}, {},
       [](const fs::path& p) { fs::remove(p / "data.bin"); }, "Application is not installed"},
      {"the extension in capitals", {{"Demo.EXE", REPORTING_PROGRAM}}, {}, none, "Failed to find executable"},
      {"only a dot file named like the extension", {{".exe", REPORTING_PROGRAM}}, {}, none, "Failed to find executable"},
      {"the executable in a sub-folder", {}, {"bin/", "bin/Demo.exe"}, none, "Failed to find executable"},
      {"no meta.json", {{"Demo.exe", REPORTING_PROGRAM}}, {},
       [](const fs::path& p) { fs::remove(p.parent_path() / "meta.json"); }, "Application is not installed"},
  };
  for (const auto& c : cases) {
    fs::remove_all(app_dir());
    install_by_hand(c.files, c.extra);
    c.damage(app_dir() / "Demo.app");
    EXPECT_EQ(call("launch_application")["err"], c.rejection) << c.what;
  }
  EXPECT_EQ(call("launch_application", "..")["err"], "Application is not installed");
  runner->wait_idle();  // every report the launches could have sent has been sent
  // A program started in spite of the answer would be a process of its own that no signal
  // reports: it gets a moment to write its file.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(app_dir() / "launched.txt"));
  EXPECT_TRUE(service.usage_logs().empty());
}

TEST_F(LaunchTest, FoldersAndNamesWithoutExtensionArePassedOver) {
  install_by_hand({{"Demo.exe", REPORTING_PROGRAM}}, {"Folder.exe/", "README", "tool.exe.bak"});
  EXPECT_EQ(call("launch_application")["ok"], nullptr);
  EXPECT_FALSE(launched_report().empty());
}

}  // namespace
}  // namespace vl::test
