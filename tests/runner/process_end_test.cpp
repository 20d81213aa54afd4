// The end of the process: once the last window has closed, every task is stopped and joined and
// the process returns from main, also while commands wait on peers that never answer, on a Secret
// Service that never answers, while a download is emitting progress; a task blocked in the kernel
// ends the process at the deadline.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "runner/fault_matrix.h"
#include "support/fake_service.h"
#include "support/runner_client.h"
#include "utils/unique_fd.h"

namespace vl::test {
namespace {

// Every peer's own time-out is far beyond what a test waits for the end: only the stop ends a wait.
RunnerOptions options_for(const ScratchDir& scratch, const FakeS3& store, const FakeService& service) {
  auto options = standard_runner_options(scratch);
  options.env["AWS_ENDPOINT_URL_S3"] = store.endpoint();
  options.args = service.runner_args();
  options.args.push_back("--service-timeout-ms");
  options.args.push_back("120000");
  return options;
}

// The object-store set-up is still initialising TLS when the input ends at once; exit handlers
// that tear the TLS library down under it crashed the process now and then.
TEST(ProcessEndTest, EndingRightAfterStartUpNeverCrashes) {
  constexpr int ROUNDS = 60;
  int crashed = 0;
  std::string last_stderr;
  for (int round = 0; round < ROUNDS; ++round) {
    ScratchDir scratch;
    Runner runner(standard_runner_options(scratch));
    runner.send({{"cmd", "get_me"}, {"args", json::object()}, {"window", "auth"}});
    if (const int status = runner.finish(20s); status != 0) {
      ++crashed;
      last_stderr = runner.stderr_text();
    }
  }
  EXPECT_EQ(crashed, 0) << "of " << ROUNDS << " runs; last stderr:\n" << last_stderr;
}

// Every command that waits on the network, and a sign-in completion, hang on silent peers when
// the last window closes: each is stopped at its wait, and leaves what a failed call leaves.
TEST(ProcessEndTest, ClosingTheLastWindowStopsEveryWaitOnSilentPeers) {
  FakeS3 store;
  store.set_override(
      [](const HttpRequest&) -> std::optional<HttpResponse> { return HttpResponse{.never_answer = true}; });
  FakeService service;
  for (auto path : {FakeService::USER_PATH, FakeService::SIGN_OUT_PATH, FakeService::EXCHANGE_PATH}) {
    service.answer(std::string(path), HttpResponse{.never_answer = true});
  }
  ScratchDir scratch;
  const auto data = runner_data_dir(scratch);
  fs::create_directories(data);
  std::ofstream(data / "session.json") << R"({"session_id":"stale-session"})";

  Runner runner(options_for(scratch, store, service));
  runner.wait_s3();
  // Each stopped call still answers, with its answer for a failure.
  const json rejected(json::value_t::discarded);
  std::vector<std::pair<int, json>> calls;  // id, the answer's "ok" value, or `rejected`
  for (const auto& [command, failure_answer] : {std::pair<std::string, json>{"get_me", nullptr},
                                                {"update_available", false},
                                                {"get_available_applications", rejected},
                                                {"sign_out", rejected},
                                                {"install_application", rejected},
                                                {"update_application", rejected}}) {
    calls.emplace_back(runner.send({{"cmd", command}, {"args", {{"appId", APP_ID}}}}), failure_answer);
  }
  ASSERT_TRUE(runner.call("sign_in")["ok"].is_null());
  runner.answer(runner.send({{"navigate", {{"window", "auth"}, {"url", service.callback_url() + "?code=c"}}}}));

  // Every wait has begun: the listing and three metadata reads, and the three service requests.
  ASSERT_TRUE(wait_until([&] {
    return store.requests().size() >= 4 && !service.requests_to(FakeService::USER_PATH).empty() &&
           !service.requests_to(FakeService::SIGN_OUT_PATH).empty() &&
           !service.requests_to(FakeService::EXCHANGE_PATH).empty();
  }, 20s)) << store.requests().size() << " object-store requests, " << service.requests().size() << " service requests";

  runner.send({{"close_window", "main"}});
  EXPECT_EQ(runner.finish(20s), 0) << runner.stderr_text();
  for (const auto& [id, failure_answer] : calls) {
    const auto reply = runner.try_answer(id, 0ms);
    ASSERT_TRUE(reply.is_object()) << "call " << id << " was never answered";
    if (failure_answer.is_discarded()) {
      EXPECT_TRUE(reply.contains("err")) << reply.dump();
    } else {
      EXPECT_EQ(reply.value("ok", json("no result")), failure_answer) << reply.dump();
    }
  }

  // As after any failed exchange, sign-out and install: the session stays, nothing is installed.
  EXPECT_EQ(read_file(data / "session.json"), R"({"session_id":"stale-session"})");
  EXPECT_TRUE(runner.events().empty());
  EXPECT_FALSE(fs::exists(data / ("applications/" + APP_ID)));
}

// A session bus that takes connections and never says a word: every D-Bus wait on it lasts until
// the caller gives up.
class SilentBus {
 public:
  // In a fresh folder below /tmp: a socket's path must be short.
  SilentBus() {
    std::string dir = "/tmp/vl-silent-bus-XXXXXX";
    if (!::mkdtemp(dir.data())) return;
    dir_ = dir;
    path_ = dir_ / "bus";
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      listener_.reset();
      return;
    }
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) return;  // the listener was shut down
        std::lock_guard lock(mutex_);
        peers_.push_back(std::move(peer));
      }
    });
  }
  ~SilentBus() {
    acceptor_.request_stop();
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_ = {};
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  bool listening() const { return static_cast<bool>(listener_); }
  std::string address() const { return "unix:path=" + path_.string(); }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return peers_.size();
  }

 private:
  fs::path dir_;
  fs::path path_;
  UniqueFd listener_;
  std::mutex mutex_;
  std::vector<UniqueFd> peers_;
  std::jthread acceptor_;  // last: it goes first
};

// The sign-in completion stores the session through the Secret Service; one that never answers
// holds it in its look-up, which the stop ends at once instead of at the look-up's own time limit.
TEST(ProcessEndTest, ClosingTheLastWindowStopsTheWaitOnASilentSecretService) {
  ScratchDir scratch;
  SilentBus bus;
  ASSERT_TRUE(bus.listening());
  FakeService service;
  auto options = standard_runner_options(scratch);
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  options.args = service.runner_args();
  Runner runner(options);

  ASSERT_TRUE(runner.call("sign_in")["ok"].is_null());
  runner.answer(runner.send({{"navigate", {{"window", "auth"}, {"url", service.callback_url() + "?code=" + service.code()}}}}));
  ASSERT_TRUE(wait_until([&] { return bus.connections() > 0; }, 20s)) << "the completion never reached the bus";

  const auto closed = std::chrono::steady_clock::now();
  runner.send({{"close_window", "main"}});
  EXPECT_EQ(runner.finish(20s), 0) << runner.stderr_text();
  // The look-up's own limit is 5 s, as long as the end waits for its tasks.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
  EXPECT_TRUE(runner.events().empty());
  EXPECT_FALSE(fs::exists(runner_data_dir(scratch) / "session.json"));
}

// The window closes while an install's parts are writing and reporting progress, and while quick
// calls are being answered: the process still ends cleanly, each call answered once at most, and
// the interrupted install leaves no "meta.json", so the application counts as not installed.
TEST(ProcessEndTest, ProgressEventsAndAnswersRacingTheEndHarmNothing) {
  std::vector<PublishedFile> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back({"part-" + std::to_string(i) + ".bin", std::string(4 << 20, static_cast<char>('a' + i))});
  }
  const std::string version = "1.0.0";
  const std::string prefix = files_prefix(version);
  FakeS3 store;  // after the files: its server threads read them until it stops
  for (const auto& file : files) store.put_object(prefix + file.path, file.bytes);
  store.put_object(META_KEY,
                   json{{"id", APP_ID},
                        {"display_name", "Qx"},
                        {"latest_version", version},
                        {"versions",
                         {{{"version", version},
                           {"files", json::parse(file_entries_json(files))},
                           {"assets", json::array()}}}}}
                       .dump());
  // The files trickle in for longer than the end waits for its tasks, so the parts are still
  // writing and reporting when the window closes, and only their stop lets the install answer.
  store.set_override([&store, &files, prefix](const HttpRequest& request) -> std::optional<HttpResponse> {
    const auto key = store.key_of(request);
    if (!key || !key->starts_with(prefix)) return std::nullopt;
    for (const auto& file : files) {
      if (prefix + file.path == *key) {
        return HttpResponse{.body = file.bytes, .chunk_size = 16 << 10, .chunk_delay = 25ms};
      }
    }
    return std::nullopt;
  });
  FakeService service;
  ScratchDir scratch;

  Runner runner(options_for(scratch, store, service));
  runner.wait_s3();
  const int install = runner.send({{"cmd", "install_application"}, {"args", {{"appId", APP_ID}}}});
  ASSERT_TRUE(wait_until([&] { return !runner.events().empty(); }, 20s)) << "no progress event";
  for (int i = 0; i < 40; ++i) {
    for (const char* command : {"is_installed", "get_application_local_meta", "update_available"}) {
      runner.send({{"cmd", command}, {"args", {{"appId", APP_ID}}}});
    }
    runner.send({{"cmd", "uninstall_application"}, {"args", {{"appId", "other-" + std::to_string(i)}}}});
  }
  runner.send({{"close_window", "main"}});
  EXPECT_EQ(runner.finish(20s), 0) << runner.stderr_text();
  EXPECT_TRUE(runner.try_answer(install, 0ms).contains("err")) << "the install was not stopped in time";
  EXPECT_FALSE(fs::exists(runner_data_dir(scratch) / ("applications/" + APP_ID) / "meta.json"));
}

// A task held up by a file operation that never returns cannot be stopped or joined: at the
// deadline the process ends at once, with its output written and its exit status, and tears down
// nothing under the task. The task is the object-store set-up, reading an AWS config file that is
// a pipe (as a shell's process substitution gives) whose writer, this test, never writes.
TEST(ProcessEndTest, ATaskBlockedInTheKernelEndsTheProcessAtTheDeadline) {
  ScratchDir scratch;
  const auto config = scratch / "aws-config-pipe";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  auto options = standard_runner_options(scratch);
  options.env["AWS_CONFIG_FILE"] = config.string();
  Runner runner(options);

  // A writer can open the pipe only once the set-up has it open for reading; from then on its
  // read waits for bytes that never come.
  UniqueFd writer;
  ASSERT_TRUE(wait_until([&] {
    writer.reset(::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(writer);
  }))
      << "the object-store set-up no longer reads a pipe named by AWS_CONFIG_FILE; this test needs another operation "
         "that never returns";
  EXPECT_EQ(runner.call("get_available_applications")["err"], "Failed to get S3 client") << "the set-up went on";
  const int closing = runner.send({{"close_window", "main"}});
  EXPECT_EQ(runner.finish(30s), 0) << runner.stderr_text();
  EXPECT_EQ(runner.try_answer(closing, 0ms).value("ok", json(false)), true) << "an answer given before the end was lost";
}

}  // namespace
}  // namespace vl::test
