#pragma once
// Drives the command runner in a child process: JSON lines in, JSON lines out.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl::test {

using namespace std::chrono_literals;

// A fresh folder below the build tree, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunnerOptions {
  std::vector<std::string> args;
  // Changes to the test process's environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
};

// The data folder of a runner started with standard_runner_options(scratch).
std::filesystem::path runner_data_dir(const ScratchDir& scratch);

// HOME and XDG_DATA_HOME inside the scratch folder, no AWS settings from the machine, no proxy.
RunnerOptions standard_runner_options(const ScratchDir& scratch);

class Runner {
 public:
  explicit Runner(RunnerOptions options);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Sends one request line; an "id" is added when absent. Returns the id.
  int send(nlohmann::json request);
  // The answer line {"id":N,"ok":...} or {"id":N,"err":...}; null when none came in time.
  nlohmann::json answer(int id, std::chrono::milliseconds timeout = 60s);
  // The same without failing the test; null also as soon as the runner's output has ended.
  nlohmann::json try_answer(int id, std::chrono::milliseconds timeout);
  nlohmann::json call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = 60s);
  // Waits until the object-store client is stored; fails the test otherwise.
  void wait_s3();
  // Waits until no task of the runner runs: every call sent so far has been answered and every
  // sign-in completion has ended. For a check that something did not happen; fails the test when
  // the work does not end.
  void wait_idle();

  std::vector<nlohmann::json> events() const;        // {"event":..., "payload":...}
  std::vector<nlohmann::json> window_lines() const;  // {"window":{...}}
  std::vector<std::string> other_lines() const;      // lines that are none of the runner's own
  std::vector<std::string> stdout_lines() const;

  // Ends the input and waits for the exit; kills the runner after the time-out. Returns the exit
  // status (or -1 when killed).
  int finish(std::chrono::milliseconds timeout = 60s);
  // Ends the runner at once with SIGKILL, as a crash would, and reaps it.
  void kill();
  std::string stderr_text() const;
  // The runner's process id, for a look at it in /proc while it runs.
  pid_t pid() const { return pid_; }

 private:
  void read_loop();
  void expect_no_sanitizer_report() const;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::filesystem::path stderr_path_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::map<int, nlohmann::json> answers_;
  std::vector<int> answered_twice_;  // every call is answered exactly once
  int next_id_ = 1;
  std::optional<int> exit_status_;
  bool output_ended_ = false;
};

}  // namespace vl::test
