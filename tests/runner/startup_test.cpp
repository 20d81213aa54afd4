// Start-up: the data folder is resolved and created before the first command, and a folder that
// cannot be made ends the process with the fatal message and nothing written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/runner_client.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;

TEST(StartupTest, FirstStartCreatesTheDataFolderWithItsParents) {
  ScratchDir scratch;
  auto options = standard_runner_options(scratch);
  options.env["XDG_DATA_HOME"] = (scratch / "deep" / "er" / "share").string();
  Runner runner(options);
  // The first command already finds the folder.
  EXPECT_EQ(runner.call("is_installed", {{"appId", "x"}})["ok"], false);
  EXPECT_TRUE(fs::is_directory(scratch / "deep" / "er" / "share" / "com.vorlenix.launcher-alpha"));
  EXPECT_EQ(runner.finish(), 0);
}

TEST(StartupTest, WithoutXdgDataHomeTheFolderLiesBelowHome) {
  ScratchDir scratch;
  auto options = standard_runner_options(scratch);
  options.env["XDG_DATA_HOME"] = std::nullopt;
  Runner runner(options);
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_TRUE(fs::is_directory(scratch / "home" / ".local" / "share" / "com.vorlenix.launcher-alpha"));
}

TEST(StartupTest, AnExistingFolderIsLeftAsItIs) {
  ScratchDir scratch;
  const auto data = runner_data_dir(scratch);
  fs::create_directories(data / "applications" / "keep");
  std::ofstream(data / "session.json") << "untouched";
  Runner runner(standard_runner_options(scratch));
  EXPECT_EQ(runner.finish(), 0);
  std::ifstream in(data / "session.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(fs::is_directory(data / "applications" / "keep"));
}

TEST(StartupTest, AFolderThatCannotBeMadeEndsTheProcess) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&, RunnerOptions&)> arrange;
  };
  const std::vector<Case> cases{
      {"a file in place of the data folder",
       [](const ScratchDir& s, RunnerOptions&) {
         fs::create_directories(s / "xdg-data");
         std::ofstream(s / "xdg-data" / "com.vorlenix.launcher-alpha") << "file";
       }},
      {"a file in place of a parent",
       [](const ScratchDir& s, RunnerOptions&) { std::ofstream(s / "xdg-data") << "file"; }},
      {"neither HOME nor XDG_DATA_HOME",
       [](const ScratchDir&, RunnerOptions& o) {
         o.env["HOME"] = std::nullopt;
         o.env["XDG_DATA_HOME"] = std::nullopt;
       }},
      {"relative paths only",
       [](const ScratchDir&, RunnerOptions& o) {
         o.env["HOME"] = "relative/home";
         o.env["XDG_DATA_HOME"] = "relative/data";
       }},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    auto options = standard_runner_options(scratch);
    c.arrange(scratch, options);
    Runner runner(options);
    auto reply = runner.try_answer(runner.send({{"cmd", "is_installed"}, {"args", {{"appId", "x"}}}}), 5s);
    EXPECT_TRUE(reply.is_null()) << c.what << ": no command is served";
    EXPECT_NE(runner.finish(), 0) << c.what;
    EXPECT_EQ(runner.stderr_text().rfind("Failed to setup app: ", 0), 0u) << c.what << ": " << runner.stderr_text();
    EXPECT_FALSE(fs::exists(scratch / "xdg-data" / "com.vorlenix.launcher-alpha" / "applications")) << c.what;
  }
}

}  // namespace
}  // namespace vl::test
