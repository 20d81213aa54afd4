#include "runner/fault_matrix.h"

namespace vl::test {
namespace {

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
  // The second waits for the first and then finds the application intact: it reports nothing.
  EXPECT_EQ(service.usage_logs().size(), 1u);
  for (const auto& entry : fs::directory_iterator(app_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".meta.json.")) << "a record left half-way";

  s3.set_override(nullptr);
  EXPECT_EQ(runner->call("update_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  expect_installed_means_intact(*runner, app_dir(), "two installs at once, then updated");
  EXPECT_EQ(runner->finish(), 0);
  expect_each_answered_once(*runner, {first, second}, "two installs at once");
  EXPECT_EQ(outside_data_folder(scratch()), before);
}

}  // namespace
}  // namespace vl::test
