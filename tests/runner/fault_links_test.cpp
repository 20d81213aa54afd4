#include <sys/stat.h>

#include <functional>

#include "runner/fault_matrix.h"

namespace vl::test {
namespace {

// Links, pipes and hard links planted in an application folder before an install: the download
// writes through none of them, so nothing outside the data folder changes; a pipe fails its part at
// once instead of holding it; the uninstall then removes what was planted (never what it points
// at), and the next install works.

class PlantedFileTest : public FaultMatrix {
 protected:
  FakeS3 s3;
  const PublishedVersion version{.version = "1.0.0",
                                 .files = {{"a.bin", patterned(300 << 10, 'a')}, {"lib/b.bin", patterned(5000, 'b')}},
                                 .assets = {},
                                 .asset_bytes = "ASSET"};
  fs::path program_dir() const { return app_dir() / "Demo.app"; }
  fs::path outside() const { return scratch() / "outside"; }
};

TEST_F(PlantedFileTest, NoDownloadWritesThroughWhatWasPlantedInTheApplicationFolder) {
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", version);
  struct Row {
    std::string what;
    std::function<void(const fs::path& app, const fs::path& program, const fs::path& outside)> plant;
    std::string answer;  // the rejection; empty: the install succeeds
  };
  const std::vector<Row> rows{
      {"a link to a folder outside, at a folder of the program",
       [](const fs::path& app, const fs::path& program, const fs::path& outside) { fs::create_directory_symlink(outside, program / "lib"); },
       "Too many levels of symbolic links"},
      {"a link to a file outside, at a file's path",
       [](const fs::path& app, const fs::path& program, const fs::path& outside) { fs::create_symlink(outside / "victim.bin", program / "a.bin"); },
       "Too many levels of symbolic links"},
      {"a dangling link at a file's path, naming a new file outside",
       [](const fs::path& app, const fs::path& program, const fs::path& outside) { fs::create_symlink(outside / "made.bin", program / "a.bin"); },
       "Too many levels of symbolic links"},
      {"the program folder a link to a folder outside",
       [](const fs::path& app, const fs::path& program, const fs::path& outside) {
         fs::remove(program);
         fs::create_directory_symlink(outside, program);
       },
       "Too many levels of symbolic links"},
      {"the asset folder a link to a folder outside",
       [](const fs::path& app, const fs::path& program, const fs::path& outside) { fs::create_directory_symlink(outside, app / "Demo.assets"); },
       "Too many levels of symbolic links"},
      {"a pipe without a reader at a file's path",
       [](const fs::path& app, const fs::path& program, const fs::path& outside) { ASSERT_EQ(::mkfifo((program / "a.bin").c_str(), 0644), 0); },
       "No such device or address"},
      {"a hard link to a file outside, at a file's path",
       [](const fs::path& app, const fs::path& program, const fs::path& outside) { fs::create_hard_link(outside / "victim.bin", program / "a.bin"); }, ""},
  };
  for (const auto& row : rows) {
    fresh_scratch();
    fs::create_directories(outside());
    std::ofstream(outside() / "victim.bin") << "outside the data folder";
    fs::create_directories(program_dir());
    row.plant(app_dir(), program_dir(), outside());
    auto runner = start(s3.endpoint());
    const auto before = outside_data_folder(scratch());

    const auto [reply, took] = timed(*runner, "install_application", 60s);
    observed(row.what, reply.dump() + " after " + std::to_string(took.count()) + " ms");
    EXPECT_LT(took, 10s) << row.what;
    if (row.answer.empty()) {
      EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << row.what << ": " << reply.dump();
    } else {
      EXPECT_EQ(reply.value("err", json("")), row.answer) << row.what << ": " << reply.dump();
      EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], false) << row.what;
    }
    EXPECT_EQ(outside_data_folder(scratch()), before) << row.what << ": written outside the data folder";
    EXPECT_TRUE(read_file(outside() / "victim.bin") == "outside the data folder") << row.what << ": the victim was written";
    expect_installed_means_intact(*runner, app_dir(), row.what);

    // The uninstall removes what was planted, not what it leads to; then the install works.
    EXPECT_EQ(runner->call("uninstall_application", {{"appId", APP_ID}})["ok"], nullptr) << row.what;
    EXPECT_EQ(outside_data_folder(scratch()), before) << row.what << ": removed outside the data folder";
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr)
        << row.what;
    EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true) << row.what;
    expect_installed_means_intact(*runner, app_dir(), row.what + ", then installed again");
    EXPECT_EQ(runner->finish(), 0) << row.what;
  }
}

}  // namespace
}  // namespace vl::test
