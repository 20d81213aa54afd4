#pragma once
// What a started program holds open: its descriptors as /proc shows them.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace vl::test {

// The process id that a started program wrote into `pid_file` (a whole line), once it is there.
std::optional<pid_t> read_pid_file(const std::filesystem::path& pid_file, std::chrono::milliseconds limit);

// The open descriptors of `pid` ("N -> target") once it runs `program_name` (after the exec that a
// script ends with); nullopt when it never does within `limit`.
std::optional<std::set<std::string>> descriptors_once_running(pid_t pid, const std::string& program_name,
                                                              std::chrono::milliseconds limit);

}  // namespace vl::test
