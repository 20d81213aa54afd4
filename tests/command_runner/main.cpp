// The command runner: the launcher's real start-up and dispatcher on a headless shell, spoken to
// in JSON lines (see shell_headless.cpp). Options replace build-time settings for this run only.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/task_group.h"
#include "lib/run.h"
#include "shell_headless.h"

int main(int argc, char** argv) {
  vl::Settings settings = vl::build_settings();
  for (int i = 1; i < argc; ++i) {
    auto option = std::string(argv[i]);
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "command-runner: %s needs a value\n", option.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (option == "--service-base") settings.service_base = value();
    else if (option == "--callback-url") settings.callback_url = value();
    else if (option == "--icon-base") settings.icon_base_url = value();
    else if (option == "--service-timeout-ms") settings.service_total_timeout_ms = std::stol(value());
    else {
      std::fprintf(stderr, "command-runner: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  vl::TaskGroup tasks;
  vl::platform::watch_tasks(tasks);
  return vl::run(settings, tasks);
}
