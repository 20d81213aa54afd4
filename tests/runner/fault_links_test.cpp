/*
 * Plants symlinks, a FIFO and a hard link at paths the launcher will use, then checks that
 * install, launch and uninstall never read, write, run or chmod through them. Each row of a test
 * gets a fresh scratch folder and its own runner. Each row snapshots everything outside the data
 * folder before the calls and compares the snapshot after them. Each row also checks the expected
 * answer. Finally it shows that a later install or launch in the same runner still works once the
 * plant is gone.
 */
#include <sys/stat.h>

#include <functional>
#include <thread>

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
  // Two files, one of 300 << 10 = 307200 bytes and one nested under lib/, so a planted link can
  // stand at a file path or at a folder path.
  const PublishedVersion version{.version = "1.0.0",
                                 .files = {{"a.bin", patterned(300 << 10, 'a')}, {"lib/b.bin", patterned(5000, 'b')}},
                                 .assets = {},
                                 .asset_bytes = "ASSET"};
  // The program folder is the display name "Demo" plus ".app", the same path
  // expect_installed_means_intact builds from the local meta.
  fs::path program_dir() const { return app_dir() / "Demo.app"; }
  fs::path outside() const { return scratch() / "outside"; }
};

TEST_F(PlantedFileTest, NoDownloadWritesThroughWhatWasPlantedInTheApplicationFolder) {
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", version);
  // One planted fault: its label for reports, the code that plants it, and the install answer it
  // must give.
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
         // The folder just created is still empty, so remove succeeds and frees the name for the
         // symlink.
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
    // A new scratch folder per row, so no plant or install from an earlier row is left behind.
    fresh_scratch();
    fs::create_directories(outside());
    // The victim's text is checked again after the install; its size and write time also land in
    // the outside snapshot.
    std::ofstream(outside() / "victim.bin") << "outside the data folder";
    fs::create_directories(program_dir());
    row.plant(app_dir(), program_dir(), outside());
    auto runner = start(s3.endpoint());
    // The snapshot includes the planted links and the victim, so any write, creation or removal
    // through a plant changes it.
    const auto before = outside_data_folder(scratch());

    // The call may run for up to 60 s, but the check below demands under 10 s: a FIFO with no
    // reader must fail at once rather than block the download.
    const auto [reply, took] = timed(*runner, "install_application", 60s);
    observed(row.what, reply.dump() + " after " + std::to_string(took.count()) + " ms");
    EXPECT_LT(took, 10s) << row.what;
    if (row.answer.empty()) {
      // value() yields the string "failed" when "ok" is missing, so only an answer of exactly
      // {"ok": null} passes.
      EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << row.what << ": " << reply.dump();
    } else {
      EXPECT_EQ(reply.value("err", json("")), row.answer) << row.what << ": " << reply.dump();
      // A rejected install must not leave the application reported as installed.
      EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], false) << row.what;
    }
    // For the hard-link row, this check and the victim check together require the download to
    // replace the link rather than write into the shared file.
    EXPECT_EQ(outside_data_folder(scratch()), before) << row.what << ": written outside the data folder";
    EXPECT_TRUE(read_file(outside() / "victim.bin") == "outside the data folder") << row.what << ": the victim was written";
    expect_installed_means_intact(*runner, app_dir(), row.what);

    // The uninstall removes what was planted, not what it leads to; then the install works.
    EXPECT_EQ(runner->call("uninstall_application", {{"appId", APP_ID}})["ok"], nullptr) << row.what;
    // Uninstalling removes the plant itself; the link targets and the victim stay as snapshotted.
    EXPECT_EQ(outside_data_folder(scratch()), before) << row.what << ": removed outside the data folder";
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr)
        << row.what;
    EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true) << row.what;
    expect_installed_means_intact(*runner, app_dir(), row.what + ", then installed again");
    // A zero exit code from the runner is required for every row.
    EXPECT_EQ(runner->finish(), 0) << row.what;
  }
}

// An application installed outside the data folder, at an older version, whose files pass its
// check: reached through a link above the program folder, it must not be written, removed, run or
// given a mode bit.
void plant_outside_installation(const fs::path& app) {
  // An older installation (0.9.0 against the published 1.0.0) whose meta lists Demo.exe, so an
  // install would want to replace it and a launch would want to run it.
  fs::create_directories(app / "Demo.app");
  std::ofstream(app / "Demo.app" / "Demo.exe") << REPORTING_PROGRAM;
  // No execute bits; the mode check after the calls catches any chmod made through the link.
  fs::permissions(app / "Demo.app" / "Demo.exe", fs::perms(0644));
  std::ofstream(app / "meta.json") << local_meta_text(APP_ID, "Demo", "0.9.0", {{"Demo.exe", REPORTING_PROGRAM}}, {});
}

TEST_F(PlantedFileTest, NothingIsWrittenRemovedRunOrChangedThroughALinkAboveTheProgramFolder) {
  const PublishedVersion runnable{.version = "1.0.0",
                                  .files = {{"Demo.exe", REPORTING_PROGRAM}, {"a.bin", patterned(300 << 10, 'a')}},
                                  .assets = {},
                                  .asset_bytes = "ASSET"};
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", runnable);
  // The refusal text every link row expects.
  const std::string LOOP = "Too many levels of symbolic links";
  struct Row {
    std::string what;
    std::function<void(const fs::path& data, const fs::path& outside)> plant;
    // Each answer is what the answer lambda below returns: the dumped "ok" value, e.g. "null", or
    // the error text.
    std::string install, launch, uninstall;  // the answers: the rejection, or "null"
    std::function<void(const fs::path& data)> clear;  // what the user does to get going again
  };
  const std::vector<Row> rows{
      {"\"applications\" a link to a folder outside",
       [](const fs::path& data, const fs::path& outside) {
         // Placed at outside/APP_ID so that data/applications/APP_ID resolves into it once
         // "applications" is linked.
         plant_outside_installation(outside / APP_ID);
         fs::create_directory_symlink(outside, data / "applications");
       },
       LOOP, LOOP, LOOP, [](const fs::path& data) { fs::remove(data / "applications"); }},
      {"the application folder a link to a folder outside",
       [](const fs::path& data, const fs::path& outside) {
         plant_outside_installation(outside);
         fs::create_directories(data / "applications");
         fs::create_directory_symlink(outside, data / "applications" / APP_ID);
       },
       LOOP, LOOP, "null", [](const fs::path&) {}},
  };
  for (const auto& row : rows) {
    fresh_scratch();
    fs::create_directories(data_dir());
    fs::create_directories(outside());
    row.plant(data_dir(), outside());
    auto runner = start(s3.endpoint());
    const auto before = outside_data_folder(scratch());
    // Falls back to "no answer" when the reply carries neither "ok" nor "err", so a missing answer
    // never matches an expected one.
    const auto answer = [](const json& reply) { return reply.contains("ok") ? reply["ok"].dump() : reply.value("err", "no answer"); };

    EXPECT_EQ(answer(runner->call("install_application", {{"appId", APP_ID}}, 60s)), row.install) << row.what;
    EXPECT_EQ(answer(runner->call("launch_application", {{"appId", APP_ID}}, 30s)), row.launch) << row.what;
    EXPECT_EQ(answer(runner->call("uninstall_application", {{"appId", APP_ID}}, 30s)), row.uninstall) << row.what;
    std::this_thread::sleep_for(300ms);  // a program started by mistake writes its line meanwhile
    EXPECT_EQ(outside_data_folder(scratch()), before) << row.what << ": changed outside the data folder";
    // Every Demo.exe under the outside folder must keep mode 0644.
    for (const auto& entry : fs::recursive_directory_iterator(outside())) {
      if (entry.path().filename() == "Demo.exe")
        EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms(0644)) << row.what << ": the mode changed outside";
    }

    row.clear(data_dir());
    EXPECT_EQ(answer(runner->call("install_application", {{"appId", APP_ID}}, 60s)), "null") << row.what;
    expect_installed_means_intact(*runner, app_dir(), row.what + ", then installed");
    EXPECT_EQ(answer(runner->call("launch_application", {{"appId", APP_ID}}, 30s)), "null") << row.what;
    // The launched program announces itself by creating launched.txt in the application folder.
    EXPECT_TRUE(wait_until([&] { return fs::exists(app_dir() / "launched.txt"); })) << row.what;
    EXPECT_EQ(outside_data_folder(scratch()), before) << row.what;
    EXPECT_EQ(runner->finish(), 0) << row.what;
  }
}

// The launch gives its program the owner's execute bit on the file in the program folder itself,
// and runs that file: a link found as the program is refused, neither its target's mode changed
// nor its target run.
TEST_F(PlantedFileTest, TheLaunchNeitherChangesTheModeOfNorRunsWhatALinkLeadsTo) {
  // No published file is named Demo.exe; after the install, the only .exe in the program folder is
  // the link planted below.
  const PublishedVersion no_program{.version = "1.0.0",
                                    .files = {{"Demo.bin", REPORTING_PROGRAM}, {"a.bin", patterned(5000, 'a')}},
                                    .assets = {},
                                    .asset_bytes = "ASSET"};
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", no_program);
  fs::create_directories(outside());
  // The script is 0644 and can only run if something gives it an execute bit; running it would
  // create ran.txt.
  const std::string evil = "#!/bin/sh\necho ran > " + (outside() / "ran.txt").string() + "\n";
  std::ofstream(outside() / "evil.exe") << evil;
  fs::permissions(outside() / "evil.exe", fs::perms(0644));
  auto runner = start(s3.endpoint());
  ASSERT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  // The link is planted after a successful install, inside the program folder.
  fs::create_symlink(outside() / "evil.exe", program_dir() / "Evil.exe");
  const auto before = outside_data_folder(scratch());

  const auto reply = runner->call("launch_application", {{"appId", APP_ID}}, 30s);
  EXPECT_EQ(reply.value("err", json("")), "Too many levels of symbolic links") << reply.dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(outside() / "ran.txt")) << "the link's target was run";
  EXPECT_EQ(fs::status(outside() / "evil.exe").permissions(), fs::perms(0644)) << "the link's target changed its mode";
  EXPECT_EQ(outside_data_folder(scratch()), before);
  // The service has exactly one usage log, from the install; the refused launch sends none.
  EXPECT_TRUE(service.usage_logs().size() == 1) << "only the install is reported";
  EXPECT_EQ(runner->finish(), 0);
}

}  // namespace
}  // namespace vl::test
