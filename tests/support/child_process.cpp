/*
 * Starts a test peer program with posix_spawnp, wiring its standard input to a pipe or /dev/null
 * and its standard error (plus standard output unless piped) to a log file opened for appending.
 * The parent keeps only its own pipe ends. read_line collects raw reads in pending_ and hands out
 * one newline-terminated line at a time, under a deadline enforced with poll. running reaps the
 * child without blocking. stop closes both pipes before sending any signal, so a child that ends
 * at end of input can exit by itself, and the destructor calls stop.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vl::test {

using namespace std::chrono_literals;

namespace {

// Resets to -1 after closing, so later calls from stop and the destructor close each descriptor at
// most once.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The returned pointers point into texts, so texts must outlive them and must not be resized; the
// trailing nullptr is the terminator that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) : log_(std::move(options.log)) {
  if (options.args.empty()) throw std::runtime_error("no program to start");
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // Pipes are O_CLOEXEC so that no end leaks into other children; the child gets its ends only
  // through the dup2 actions, whose duplicates do not carry that flag.
  if ((options.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) || (options.pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot make a pipe for " + options.args[0]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in order: standard error is opened before standard output is duplicated from
  // it, so an unpiped stdout appends to the same log.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  else posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);

  auto argv = pointers(options.args);
  std::vector<char*> envp;
  if (options.env) envp = pointers(*options.env);
  const int rc = ::posix_spawnp(&pid_, options.args[0].c_str(), &actions, nullptr, argv.data(),
                                options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's ends, so the child sees end of input when stdin_fd_ closes and
  // read_line sees end of output once the child exits.
  for (int fd : {in_pipe[0], out_pipe[1]}) if (fd >= 0) ::close(fd);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  // pid_ is reset so that running and stop never signal or wait on it; the parent ends are closed
  // here because no destructor runs after a constructor throws.
  if (rc != 0) {
    pid_ = -1;
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    throw std::runtime_error("cannot start " + options.args[0] + ": " + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Any result other than this pid counts as running, including 0 (still running) and -1.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.find('\n') == std::string::npos) {
    if (stdout_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd poll_fd{stdout_fd_, POLLIN, 0};
    // A timeout or an interrupted poll loops back, and the deadline check then ends the loop; a
    // hang-up also wakes poll, and read then returns 0.
    if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const long n = ::read(stdout_fd_, buffer, sizeof buffer);
    // End of output or a read error gives nullopt; bytes already in pending_ without a newline
    // stay there.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

void ChildProcess::stop(std::chrono::milliseconds limit) {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // Checks every 10 ms, and a waitpid result of -1 also leaves the loop. Example: with the default
  // 5 s limit, a child that ignores SIGTERM gets SIGKILL after about 5 s and is then waited for
  // without a bound.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

std::string ChildProcess::log_text() const {
  std::ifstream in(log_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vl::test
