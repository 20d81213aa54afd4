#pragma once
// A peer process of the C++ tests (s3rver, the fake web service, the keyring): started with
// posix_spawn, its standard error (and, unless piped, its standard output) appended to a log
// file, and stopped by its own process id when the handle goes: SIGTERM, then SIGKILL after a
// bound. Every read from it is bounded in time.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vl::test {

struct ChildOptions {
  std::vector<std::string> args;                 // args[0] is looked up on PATH
  std::optional<std::vector<std::string>> env;   // NAME=value entries; this process's when absent
  std::filesystem::path log;                     // standard error, and standard output unless piped
  bool pipe_stdin = false;                       // else /dev/null
  bool pipe_stdout = false;
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended (it is then reaped).
  bool running();
  // The next line of its standard output (without the newline), or nullopt when none comes
  // within the limit or the output ends first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Closes its standard input, sends SIGTERM, and SIGKILL when it has not ended within the limit; then reaped.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // What it has written to the log file so far.
  std::string log_text() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;  // read from standard output past the last line handed out
};

}  // namespace vl::test
