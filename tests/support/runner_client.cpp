/*
 * Starts the command runner as a child process for a test and speaks a line-based JSON protocol
 * with it. The child's environment is this process's environment plus the test's overrides. send
 * writes one request per line to the child's stdin. A reader thread splits the child's stdout into
 * lines, keeps them all, files those that answer a request by id, and wakes anyone blocked in
 * answer or try_answer. finish or kill ends the child and joins the reader thread; finish also
 * checks the captured stderr for sanitizer reports and repeated answers. ScratchDir gives each
 * test a folder of its own for the runner's HOME and XDG data.
 */
#include "support/runner_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace vl::test {

namespace fs = std::filesystem;

// A peer that has gone away must fail a write, not kill the test binary.
[[maybe_unused]] const bool IGNORE_SIGPIPE = (::signal(SIGPIPE, SIG_IGN), true);

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Parameterized test names contain '/', which would create nested folders. For example,
  // "Suite.Case/0" becomes "Suite.Case_0" followed by pid, counter and a random number, such as
  // "-4242-0-12345".
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
  for (auto& c : name)
    if (c == '/') c = '_';
  std::random_device random;
  path_ = fs::path(TEST_SCRATCH_ROOT) /
          (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(random() % 100000));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // Setting VORLENIX_KEEP_SCRATCH, to any value, keeps the folder for inspection.
  if (std::getenv("VORLENIX_KEEP_SCRATCH")) return;
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can go.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked folders are skipped so permissions never change outside the scratch folder. Errors
    // land in ec and end the walk early; remove_all then removes what it can.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path runner_data_dir(const ScratchDir& scratch) { return scratch / "xdg-data" / "com.vorlenix.launcher-alpha"; }

RunnerOptions standard_runner_options(const ScratchDir& scratch) {
  fs::create_directories(scratch / "home");
  RunnerOptions options;
  // HOME and XDG_DATA_HOME point into the scratch folder, which is where runner_data_dir expects
  // the runner's data.
  options.env["HOME"] = (scratch / "home").string();
  options.env["XDG_DATA_HOME"] = (scratch / "xdg-data").string();
  options.env["AWS_CONFIG_FILE"] = (scratch / "aws-config").string();
  options.env["AWS_SHARED_CREDENTIALS_FILE"] = (scratch / "aws-credentials").string();
  for (const char* name : {"AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID",
                           "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3",
                           "AWS_MAX_ATTEMPTS", "AWS_RETRY_MODE", "AWS_USE_FIPS_ENDPOINT", "AWS_USE_DUALSTACK_ENDPOINT",
                           "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_SDK_UA_APP_ID", "SSL_CERT_FILE",
                           "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                           "VORLENIX_APP_ASSETS_PATH"}) {
    // A nullopt value removes the variable from the child's environment in Runner's constructor,
    // so host AWS, proxy and CA settings do not reach the runner.
    options.env[name] = std::nullopt;
  }
  return options;
}

Runner::Runner(RunnerOptions options) {
  std::map<std::string, std::string> environment;
  // The child gets this process's environment with the options applied on top, and a value of
  // nullopt deletes the name. The map also keeps one value per name and sorts the names.
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq != std::string::npos) environment[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) environment[name] = *value;
    else environment.erase(name);
  }
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into env_texts and arg_texts, which must stay alive until posix_spawn
  // returns.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_texts{COMMAND_RUNNER_PATH};
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 copies on 0, 1 and 2
  // survive exec. Without it, the child would hold the write end of its own stdin and never see
  // end of input.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  stderr_path_ = fs::temp_directory_path() /
                 ("vorlenix-runner-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  int err_fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  int rc = ::posix_spawn(&pid_, COMMAND_RUNNER_PATH, &actions, nullptr, argv.data(), envp.data());
  // The parent closes its copies of the child's ends, so the reader thread sees end of file once
  // the child's stdout closes.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_fd);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start the command runner: ") + std::strerror(rc));
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  // The reader thread starts only after stdout_fd_ is set, because the thread reads from it.
  reader_ = std::thread([this] { read_loop(); });
}

Runner::~Runner() {
  // If the test did not end the runner, it is finished here with a 10 s limit.
  if (!exit_status_) finish(10s);
  if (reader_.joinable()) reader_.join();
  // Closed only after the reader thread is joined, because that thread reads from it.
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  std::error_code ec;
  fs::remove(stderr_path_, ec);
}

void Runner::read_loop() {
  std::string pending;
  char buffer[65536];
  while (true) {
    long n = ::read(stdout_fd_, buffer, sizeof buffer);
    // End of file (no writer left) or a read error ends the loop.
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::lock_guard lock(mutex_);
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      // A line counts as an answer only if it is a JSON object with an integer id and ok or err. A
      // second answer for the same id replaces the first and is recorded for finish to report.
      if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_integer() &&
          (parsed.contains("ok") || parsed.contains("err"))) {
        const int id = parsed["id"].get<int>();
        if (answers_.contains(id)) answered_twice_.push_back(id);
        answers_[id] = parsed;
      }
      // Every line, answers included, is kept in order for stdout_lines and the filters below.
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // A last line without a newline is kept too; output_ended_ lets try_answer stop waiting.
  if (!pending.empty()) lines_.push_back(pending);
  output_ended_ = true;
  changed_.notify_all();
}

int Runner::send(nlohmann::json request) {
  int id;
  {
    std::lock_guard lock(mutex_);
    // A request without an id gets the next number; a request that brings its own id keeps it.
    if (!request.contains("id")) request["id"] = next_id_++;
    id = request["id"].get<int>();
  }
  std::string line = request.dump() + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  // Writes until the whole line is out. A failed write, such as to a runner that has ended, stops
  // silently, and the id is still returned.
  while (left > 0) {
    long n = ::write(stdin_fd_, data, left);
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return id;
}

nlohmann::json Runner::answer(int id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On timeout the test is marked failed but keeps running, and a null JSON value comes back.
  if (!changed_.wait_for(lock, timeout, [&] { return answers_.contains(id); })) {
    ADD_FAILURE() << "no answer to request " << id << " within " << timeout.count() << " ms";
    return nullptr;
  }
  return answers_[id];
}

nlohmann::json Runner::try_answer(int id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Unlike answer, this records no failure, and the wait also ends as soon as the runner's output
  // has ended. A null value comes back when no answer arrived.
  changed_.wait_for(lock, timeout, [&] { return answers_.contains(id) || output_ended_; });
  return answers_.contains(id) ? answers_[id] : nlohmann::json();
}

nlohmann::json Runner::call(const std::string& command, nlohmann::json args, std::chrono::milliseconds timeout) {
  return answer(send({{"cmd", command}, {"args", std::move(args)}}), timeout);
}

void Runner::wait_s3() {
  // Passes only when ok is exactly true. ASSERT_EQ returns from this helper alone, not from the
  // calling test.
  auto reply = answer(send({{"wait_s3", true}}), 15s);
  ASSERT_EQ(reply.value("ok", nlohmann::json(false)), true) << reply.dump();
}

void Runner::wait_idle() {
  // Same check as wait_s3, with a longer limit of 40 s.
  auto reply = answer(send({{"idle", true}}), 40s);
  ASSERT_EQ(reply.value("ok", nlohmann::json(false)), true) << reply.dump();
}

namespace {

template <class Keep>
std::vector<nlohmann::json> json_lines(const std::vector<std::string>& lines, Keep keep) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && keep(parsed)) out.push_back(std::move(parsed));
  }
  return out;
}

bool is_runner_line(const std::string& line) {
  // These keys mark runner protocol output: events, window lines, answers and runner errors.
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  return parsed.is_object() && (parsed.contains("event") || parsed.contains("window") || parsed.contains("id") ||
                                parsed.contains("runner_error"));
}

}  // namespace

std::vector<nlohmann::json> Runner::events() const {
  std::lock_guard lock(mutex_);
  return json_lines(lines_, [](const nlohmann::json& j) { return j.contains("event"); });
}

std::vector<nlohmann::json> Runner::window_lines() const {
  std::lock_guard lock(mutex_);
  return json_lines(lines_, [](const nlohmann::json& j) { return j.contains("window"); });
}

// Everything else the runner printed on stdout, in order.
std::vector<std::string> Runner::other_lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_)
    if (!is_runner_line(line)) out.push_back(line);
  return out;
}

std::vector<std::string> Runner::stdout_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

int Runner::finish(std::chrono::milliseconds timeout) {
  // A second call returns the status already taken.
  if (exit_status_) return *exit_status_;
  // Closing stdin gives the runner end of input; the loop then polls every 10 ms until the runner
  // has exited.
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    // At the deadline the runner is killed and reaped, the failure is reported with its stderr,
    // and -1 is returned without the sanitizer or duplicate-answer checks.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ADD_FAILURE() << "the command runner did not end within " << timeout.count() << " ms; its stderr:\n"
                    << stderr_text();
      exit_status_ = -1;
      if (reader_.joinable()) reader_.join();
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (reader_.joinable()) reader_.join();
  // A signal maps to 128 plus its number: for example, SIGKILL (9) gives 137. answered_twice_ is
  // read after the reader thread is joined, so no lock is taken.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  expect_no_sanitizer_report();
  for (int id : answered_twice_) ADD_FAILURE() << "request " << id << " was answered more than once";
  return *exit_status_;
}

void Runner::kill() {
  // Unlike finish, this closes stdin only after the child is reaped and runs no sanitizer or
  // duplicate check. The status becomes 128 + SIGKILL, as for any death by signal.
  if (exit_status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  exit_status_ = 128 + SIGKILL;
}

// In sanitizer builds the runner is instrumented too; what it finds fails the test that ran it.
void Runner::expect_no_sanitizer_report() const {
  const std::string text = stderr_text();
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           "runtime error: "}) {
    // Only the first mark found is reported, together with the whole stderr.
    if (text.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the command runner reported \"" << mark << "\":\n" << text;
      return;
    }
  }
}

std::string Runner::stderr_text() const {
  // A missing or unreadable file gives an empty string.
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vl::test
