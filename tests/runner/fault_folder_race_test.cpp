#include "runner/fault_matrix.h"
#include "utils/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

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

  // Every started program writes its line.
  const auto lines_written = [&] {
    const auto text = read_file(app_dir() / "started.txt");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  EXPECT_TRUE(wait_until([&] { return lines_written() >= answers["ok"]; }, 20s))
      << lines_written() << " of " << answers["ok"] << " started programs wrote their line";
  const auto started = read_file(app_dir() / "started.txt");
  EXPECT_EQ(started.find("BAD"), std::string::npos) << "a program that fails its check was started";
  EXPECT_EQ(runner->finish(), 0);
  expect_each_answered_once(*runner, ids, "launches during swaps");
}

// Trickles every file of the program folder, so that an install is still downloading when the
// second operation comes. `cut_first`: the first request for that file answers a second late and
// breaks off after 10,000 bytes, as a lost connection would end it.
void slow_files(FakeS3& s3, const PublishedVersion& v, std::chrono::milliseconds chunk_delay = 20ms,
                const std::string& cut_first = "") {
  std::map<std::string, std::string> bodies;
  for (const auto& f : v.files) bodies[files_prefix(v.version) + f.path] = f.bytes;
  auto cut = std::make_shared<std::atomic<bool>>(!cut_first.empty());
  const auto cut_key = files_prefix(v.version) + cut_first;
  s3.set_override([&s3, bodies, chunk_delay, cut, cut_key](const HttpRequest& request) -> std::optional<HttpResponse> {
    const auto key = s3.key_of(request);
    if (!key || !bodies.contains(*key)) return std::nullopt;
    if (*key == cut_key && cut->exchange(false)) return HttpResponse{.body = bodies.at(*key), .delay = 1s, .cut_after = 10'000};
    return HttpResponse{.body = bodies.at(*key), .chunk_size = 16 << 10, .chunk_delay = chunk_delay};
  });
}

// Where the progress event stands among the runner's output lines by which every program file of
// `v` has been written whole once: the first download of the version is over. -1 when none is.
long first_download_done_position(const Runner& runner, const PublishedVersion& v) {
  std::set<std::string> whole;
  const auto lines = runner.stdout_lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto parsed = json::parse(lines[i], nullptr, false);
    if (!parsed.is_object() || !parsed.contains("event")) continue;
    const auto& progress = parsed["payload"];
    if (progress["current"] == progress["total"]) whole.insert(progress["file"].get<std::string>());
    if (std::ranges::all_of(v.files, [&](const auto& f) { return whole.contains(files_prefix(v.version) + f.path); })) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// Where the answer line of `id` stands among the runner's output lines; -1 when it has none.
long answer_position(const Runner& runner, int id) {
  const auto lines = runner.stdout_lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto parsed = json::parse(lines[i], nullptr, false);
    if (parsed.is_object() && parsed.value("id", -1) == id && (parsed.contains("ok") || parsed.contains("err"))) {
      return static_cast<long>(i);
    }
  }
  return -1;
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


// Every operation that touches the application folder waits for an install in progress and then
// works on what it left: none answers before the install's download is over (the install itself
// may answer later, after its usage report), and each ends as it would have alone.
TEST_F(FolderRaceTest, CallsDuringAnInstallWaitForItAndEndAsTheyWouldAlone) {
  struct Row {
    std::vector<std::string> calls;  // sent once the install has written its first chunk
    std::optional<bool> installed;   // at the end; nullopt when it depends on the order of the calls
  };
  const std::vector<Row> rows{
      {{"uninstall_application"}, false},
      {{"uninstall_application", "install_application"}, std::nullopt},
      {{"update_application"}, true},
      {{"launch_application"}, true},
      {{"install_application"}, true},
  };
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", RACED);
  for (const auto& row : rows) {
    std::string where = "during an install:";
    for (const auto& call : row.calls) where += " " + call;
    fresh_scratch();
    s3.set_override(nullptr);
    auto runner = start(s3.endpoint());
    const auto before = outside_data_folder(scratch());
    slow_files(s3, RACED);

    const int install = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
    ASSERT_TRUE(wait_until([&] { return !runner->events().empty(); })) << where;
    std::vector<int> ids;
    for (const auto& call : row.calls) ids.push_back(runner->send({{"cmd", call}, {"args", {{"appId", APP_ID}}}}));
    EXPECT_EQ(runner->answer(install, 30s).value("ok", json("failed")), nullptr) << where;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto reply = runner->answer(ids[i], 30s);
      observed(where + ", " + row.calls[i], reply.dump());
      EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << where << ", " << row.calls[i] << ": " << reply.dump();
      EXPECT_GT(answer_position(*runner, ids[i]), first_download_done_position(*runner, RACED))
          << where << ": " << row.calls[i] << " answered while the install it had to wait for was downloading";
    }
    expect_installed_means_intact(*runner, app_dir(), where);
    if (row.installed) EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], *row.installed) << where;
    EXPECT_EQ(runner->finish(), 0) << where;
    expect_each_answered_once(*runner, ids, where);
    EXPECT_EQ(outside_data_folder(scratch()), before) << where;
  }
  s3.set_override(nullptr);
}

// Two installs at once, the first request of one file cut off late: one install fails with the
// body stream's text, the other installs the whole application, and it is left intact (the cut
// one must not truncate a file under the other's "meta.json").
TEST_F(FolderRaceTest, TwoInstallsAtOnceOneCutOffLeaveTheApplicationIntact) {
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", RACED);
  auto runner = start(s3.endpoint());
  slow_files(s3, RACED, 20ms, "c.bin");

  const int first = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  const int second = runner->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  std::map<std::string, int> answers;
  for (int id : {first, second}) {
    const auto reply = runner->answer(id, 30s);
    observed("install " + std::to_string(id), reply.dump());
    answers[reply.contains("ok") ? reply["ok"].dump() : reply.value("err", std::string("no answer")).substr(0, 27)]++;
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{{"null", 1}, {"response body stream failed", 1}}));
  expect_installed_means_intact(*runner, app_dir(), "two installs, one cut off");
  EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true);
  s3.set_override(nullptr);
  EXPECT_EQ(runner->finish(), 0);
}

// Two launcher processes on one data folder take turns as two windows of one do; a launcher
// killed in the middle of an install holds nothing up.
TEST_F(FolderRaceTest, TwoLaunchersOnOneDataFolderTakeTurnsAndAKilledOneHoldsNothingUp) {
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", RACED);
  slow_files(s3, RACED, 100ms);  // about two seconds for the program files
  auto first = start(s3.endpoint());
  auto second = start(s3.endpoint());

  const int install = first->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  ASSERT_TRUE(wait_until([&] { return !first->events().empty(); }));
  const int uninstall = second->send({{"cmd", "uninstall_application"}, {"args", {{"appId", APP_ID}}}});
  EXPECT_TRUE(second->try_answer(uninstall, 300ms).is_null()) << "the other launcher's uninstall did not wait";
  EXPECT_TRUE(first->try_answer(install, 0ms).is_null()) << "the install was over before the wait was seen";
  EXPECT_EQ(first->answer(install, 30s).value("ok", json("failed")), nullptr);
  EXPECT_EQ(second->answer(uninstall, 30s).value("ok", json("failed")), nullptr);
  EXPECT_EQ(second->call("is_installed", {{"appId", APP_ID}})["ok"], false);

  // Killed while its install holds the lock: the kernel lets go of it with the process.
  const int killed_install = first->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  ASSERT_TRUE(wait_until([&] { return first->events().size() > 1 && first->try_answer(killed_install, 0ms).is_null(); }));
  first->kill();
  const auto [reply, took] = timed(*second, "install_application", 30s);
  observed("install after the other launcher was killed", reply.dump() + " after " + std::to_string(took.count()) + " ms");
  EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << reply.dump();
  expect_installed_means_intact(*second, app_dir(), "after a killed launcher");
  EXPECT_EQ(second->call("is_installed", {{"appId", APP_ID}})["ok"], true);
  s3.set_override(nullptr);
  EXPECT_EQ(second->finish(), 0);
}
// The application folder exchanged again and again with a link to a folder outside
// (renameat2 RENAME_EXCHANGE) while installs run: every folder below the data folder is reached
// from the data folder's descriptor without following a link, so nothing lands outside; an
// install either fails on the link or leaves, once the exchanges stop, its whole application
// inside, and no temporary record is left anywhere.
TEST_F(FolderRaceTest, AnApplicationFolderExchangedWithALinkDuringInstallsNeverLeadsOutside) {
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", RACED);
  constexpr int ROUNDS = 10;
  std::map<std::string, int> answers;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string where = "round " + std::to_string(round);
    fresh_scratch();
    const fs::path outside = scratch() / "outside";
    const fs::path swap = data_dir() / "swap";
    fs::create_directories(outside);
    fs::create_directories(app_dir());
    fs::create_directory_symlink(outside, swap);
    auto runner = start(s3.endpoint());
    const auto before = outside_data_folder(scratch());
    slow_files(s3, RACED, 5ms);

    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    // Swapped for a moment, then back for a while that grows with the round: early rounds mostly
    // meet the link, later ones mostly complete with swaps in between.
    const auto kept = std::chrono::microseconds(500 + 1500 * round);
    std::thread exchanger([&] {
      while (!stop) {
        for (int twice = 0; twice < 2; ++twice) {
          if (::renameat2(AT_FDCWD, app_dir().c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
          std::this_thread::sleep_for(twice == 0 ? std::chrono::microseconds(300) : kept);
        }
      }
    });
    const auto reply = runner->call("install_application", {{"appId", APP_ID}}, 60s);
    stop = true;
    exchanger.join();
    if (fs::is_symlink(app_dir())) ASSERT_EQ(::renameat2(AT_FDCWD, app_dir().c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
    answers[reply.contains("ok") ? reply["ok"].dump() : reply.value("err", std::string("no answer"))]++;
    EXPECT_GT(exchanges.load(), 0) << where;

    EXPECT_EQ(outside_data_folder(scratch()), before) << where << ": written outside the data folder";
    EXPECT_TRUE(fs::is_empty(outside)) << where;
    expect_installed_means_intact(*runner, app_dir(), where);
    if (reply.contains("ok")) EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], true) << where;
    for (const auto& entry : fs::recursive_directory_iterator(data_dir()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".meta.json.")) << where << ": a record left half-way";
    s3.set_override(nullptr);
    EXPECT_EQ(runner->finish(), 0) << where;
  }
  for (const auto& [answer, count] : answers) observed("install while exchanged: " + answer, std::to_string(count));
  for (const auto& [answer, count] : answers)
    EXPECT_TRUE(answer == "null" || answer == "Too many levels of symbolic links") << count << " answers: " << answer;
}

// An application installed by hand, without the store: its own display name and one program.
void install_by_hand(const fs::path& data, const std::string& id) {
  const fs::path app = data / ("applications/" + id);
  fs::create_directories(app / "Other.app");
  std::ofstream(app / "Other.app" / "Other.exe") << REPORTING_PROGRAM;
  std::ofstream(app / "meta.json") << local_meta_text(id, "Other", "1.0.0", {{"Other.exe", REPORTING_PROGRAM}}, {});
}

// Each application has a lock of its own: while one application's install trickles on, launches
// and an uninstall of another answer at once, from the same launcher and from a second one on the
// same data folder.
TEST_F(FolderRaceTest, OperationsOnDifferentApplicationsNeverWaitForEachOther) {
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", RACED);
  const std::string other = "vorlenix-other";
  install_by_hand(data_dir(), other);
  slow_files(s3, RACED, 400ms);  // each file takes about six seconds
  auto first = start(s3.endpoint());
  auto second = start(s3.endpoint());

  const int install = first->send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  ASSERT_TRUE(wait_until([&] { return !first->events().empty(); }));
  struct Call {
    Runner* runner;
    std::string what;
    std::string command;
  };
  const std::vector<Call> calls{
      {first.get(), "launch from the same launcher", "launch_application"},
      {second.get(), "launch from a second launcher", "launch_application"},
      {second.get(), "uninstall from a second launcher", "uninstall_application"},
  };
  for (const auto& call : calls) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = call.runner->call(call.command, {{"appId", other}}, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    observed(call.what + " during another's install", reply.dump() + " after " + std::to_string(took.count()) + " ms");
    EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << call.what << ": " << reply.dump();
    EXPECT_LT(took, 2s) << call.what;
  }
  EXPECT_TRUE(first->try_answer(install, 0ms).is_null()) << "the install was over before the others were tried";
  EXPECT_FALSE(fs::exists(data_dir() / ("applications/" + other)));
  // Lock files live beside the applications, never among them.
  EXPECT_FALSE(fs::exists(data_dir() / "applications" / ".locks"));
  s3.set_override(nullptr);
  EXPECT_EQ(second->finish(), 0);
  EXPECT_EQ(first->finish(), 0);
}

// CPU time the process has used so far (user and system), from /proc.
std::chrono::milliseconds cpu_time_of(pid_t pid) {
  std::istringstream stat(read_file(fs::path("/proc") / std::to_string(pid) / "stat"));
  std::string field;
  std::vector<std::string> fields;
  while (stat >> field) fields.push_back(field);
  // Fields 14 and 15 (utime, stime) in clock ticks; the name (field 2) holds no blank here.
  const long ticks = std::stol(fields.at(13)) + std::stol(fields.at(14));
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// How many threads the process has, from /proc.
long thread_count_of(pid_t pid) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return 0;
}

// Calls waiting for a lock block in the kernel: a thousand launches waiting for an application's
// lock, held by another process as a second launcher would hold it, cost the launcher next to no
// CPU, and all go on as soon as the lock is let go.
TEST_F(FolderRaceTest, AThousandLaunchesWaitingForTheLockCostNoCpu) {
  constexpr int LAUNCHES = 1000;
  install_by_hand(data_dir(), APP_ID);
  fs::create_directories(data_dir() / ".locks");
  vl::UniqueFd other_holder(::open((data_dir() / ".locks" / APP_ID).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(other_holder);
  ASSERT_EQ(::flock(other_holder.get(), LOCK_EX), 0);
  auto runner = start(s3.endpoint());
  std::vector<int> ids;
  for (int i = 0; i < LAUNCHES; ++i) ids.push_back(runner->send({{"cmd", "launch_application"}, {"args", {{"appId", APP_ID}}}}));
  // Every launch has reached its wait once its thread is there (slow to start under TSan).
  ASSERT_TRUE(wait_until([&] { return thread_count_of(runner->pid()) > LAUNCHES; }, 60s));
  std::this_thread::sleep_for(1s);
  const auto before = cpu_time_of(runner->pid());
  std::this_thread::sleep_for(2s);
  const auto spent = cpu_time_of(runner->pid()) - before;
  observed("CPU of 1,000 waiting launches over 2 s", std::to_string(spent.count()) + " ms");
  EXPECT_LT(spent, 200ms) << "waiting launches used " << spent.count() << " ms of CPU in 2 s";
  for (int id : ids) ASSERT_TRUE(runner->try_answer(id, 0ms).is_null()) << "a launch did not wait";

  // The holder removes the application and lets go: every launch is let in at once and finds it
  // gone.
  fs::remove(app_dir() / "meta.json");
  const auto released = std::chrono::steady_clock::now();
  other_holder.reset();
  for (int id : ids) EXPECT_EQ(runner->answer(id, 30s).value("err", std::string("no rejection")), NOT_INSTALLED);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
  observed("1,000 launches answered after the lock was let go in", std::to_string(took.count()) + " ms");
  EXPECT_EQ(runner->finish(), 0);
  EXPECT_FALSE(fs::exists(app_dir() / "launched.txt")) << "a launch went past the lock";
}

}  // namespace
}  // namespace vl::test
