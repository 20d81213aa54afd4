#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace vl::platform {

// Starts a program with no arguments in its own process, in working_dir, with the launcher's
// environment plus `extra_env` (replacing variables of the same name, compared without regard to
// letter case), inheriting the standard streams and no other descriptor. Returns once the program has been executed (or failed to be); never waits for it and
// leaves no zombie behind. Errors carry the system's text.
Result<void> start_detached_process(const std::filesystem::path& program, const std::filesystem::path& working_dir,
                                    const std::vector<std::pair<std::string, std::string>>& extra_env);

// The same for the program `name` in the open folder `folder`, which is its working directory:
// the folder is entered through its descriptor and the name run without following a link at it
// ("Too many levels of symbolic links"), so what starts is the file in that very folder, wherever
// the folder's path leads meanwhile. `program` is the path it is told it was started as.
Result<void> start_detached_process_in(int folder, const std::string& name, const std::filesystem::path& program,
                                       const std::vector<std::pair<std::string, std::string>>& extra_env);

}  // namespace vl::platform
