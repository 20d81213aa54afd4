#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "utils/text.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace vl::platform {

namespace {

// A variable of the launcher's own is replaced by an extra one whose name it matches without
// regard to letter case, as names compare on the system the applications are built for.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [extra_name, value] : extra) replaced = replaced || equals_ignoring_ascii_case(name, extra_name);
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

// The highest descriptor number the process may hold, plus one: the fallback below marks each.
int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 20) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

// In the child, between fork and exec: every descriptor above the standard three is closed on
// exec. The launcher's own (pooled connections of libcurl among them) need not carry the flag;
// the started application gets standard input, output and error and nothing else. Marked rather
// than closed, so that the error pipe stays open until the exec itself.
void close_all_but_standard_streams_on_exec(int limit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // kernels before 5.11
}

// What the child runs and where: a path, or a name in an open folder (folder >= 0).
struct StartTarget {
  std::string program;   // argv[0], and the path run when there is no folder
  std::string dir_text;  // the working directory when there is no folder
  int folder = -1;
  std::string name_in_folder;  // "./" and the name
};

Result<void> start(StartTarget target, const std::vector<std::pair<std::string, std::string>>& extra_env) {
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed in a threaded process.
  auto env_texts = environment_with(extra_env);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string& program_text = target.program;
  const std::string& dir_text = target.dir_text;
  char* argv[] = {program_text.data(), nullptr};
  const int limit = descriptor_limit();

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
    const pid_t started = ::fork();
    if (started > 0) ::_exit(0);
    close_all_but_standard_streams_on_exec(limit);
    int error = 0;
    if (started < 0) {
      error = errno;  // reported like a failed exec, not taken for a start
    } else if (target.folder >= 0) {
      // Marked close-on-exec above, the folder's descriptor stays open until the exec.
      if (::fchdir(target.folder) == 0) {
        ::execveat(AT_FDCWD, target.name_in_folder.c_str(), argv, envp.data(), AT_SYMLINK_NOFOLLOW);
      }
      error = errno;
    } else if (::chdir(dir_text.c_str()) != 0) {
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

}  // namespace

Result<void> start_detached_process(const std::filesystem::path& program, const std::filesystem::path& working_dir,
                                    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  return start(StartTarget{.program = program.string(), .dir_text = working_dir.string(), .folder = -1, .name_in_folder = {}}, extra_env);
}

Result<void> start_detached_process_in(int folder, const std::string& name, const std::filesystem::path& program,
                                       const std::vector<std::pair<std::string, std::string>>& extra_env) {
  // A script's interpreter is handed this name to open: relative to the folder it was found in.
  return start(StartTarget{.program = program.string(), .dir_text = {}, .folder = folder, .name_in_folder = "./" + name}, extra_env);
}

}  // namespace vl::platform
