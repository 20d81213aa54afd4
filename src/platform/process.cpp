#include "platform/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "utils/unique_fd.h"

extern char** environ;

namespace vl::platform {

namespace {

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [extra_name, value] : extra) replaced = replaced || name == extra_name;
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

Result<void> start_detached_process(const std::filesystem::path& program, const std::filesystem::path& working_dir,
                                    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed in a threaded process.
  auto env_texts = environment_with(extra_env);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::string dir_text = working_dir.string();
  char* argv[] = {program_text.data(), nullptr};

  // The grandchild reports a failed chdir/exec through this pipe; a successful exec closes it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  const pid_t middle = ::fork();
  if (middle < 0) return fail(system_error_text(errno));
  if (middle == 0) {
    // The middle process exits at once, so the program is adopted by init and never becomes
    // our zombie.
    if (::fork() != 0) ::_exit(0);
    int error = 0;
    if (::chdir(dir_text.c_str()) != 0) {
      error = errno;
    } else {
      ::execve(program_text.c_str(), argv, envp.data());
      error = errno;
    }
    [[maybe_unused]] auto ignored = ::write(fds[1], &error, sizeof error);
    ::_exit(127);
  }
  write_end.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  int error = 0;
  ssize_t got;
  while ((got = ::read(read_end.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof error)) return fail(system_error_text(error));
  return {};
}

}  // namespace vl::platform
