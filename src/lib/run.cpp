#include "lib/run.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "aws/init_s3_client.h"
#include "core/task_group.h"
#include "lib/dispatcher.h"
#include "lib/setup_hook.h"
#include "platform/shell.h"

namespace vl {

namespace {

// How long the end of the process waits for its tasks once it has asked them to stop. Every wait
// of a task ends on the stop within about a second (the network, the keyring, the data-folder
// lock, the integrity check between blocks); only a task blocked in the kernel (a file system
// that hangs) takes longer.
constexpr std::chrono::milliseconds TASK_STOP_DEADLINE{5'000};

platform::AppContext app_context(const Settings& settings) {
  return platform::AppContext{
      .product_name = settings.product_name,
      .version = settings.version,
      .bundle_identifier = settings.bundle_identifier,
      .description = "Vorlenix Launcher",
      .package_name = "vorlenix-launcher",
      .main_window = platform::WindowConfig{
          .label = "main",
          .title = "Vorlenix Launcher Alpha",
          .url = "index.html",
          .external = false,
          .width = 800,
          .height = 600,
          .on_navigation = {},  // no hook of the launcher's own
      },
  };
}

// curl set up once before the first task and torn down only once every task has been joined.
class NetworkLibraries {
 public:
  NetworkLibraries() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  NetworkLibraries(const NetworkLibraries&) = delete;
  NetworkLibraries& operator=(const NetworkLibraries&) = delete;

  // The object-store client's pooled TLS connections go first, while curl is still there.
  void tear_down() {
    close_s3_client_connections();
    curl_global_cleanup();
  }
};

void print_fatal(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

}  // namespace

int run(const Settings& settings) {
  TaskGroup tasks;
  return run(settings, tasks);
}

int run(const Settings& settings_value, TaskGroup& tasks) {
  auto settings = std::make_shared<const Settings>(settings_value);
  NetworkLibraries network;

  // A set-up that cannot start leaves the cell empty, as a failed one does.
  (void)tasks.start([settings](std::stop_token) { init_s3_client(*settings); });

  std::optional<std::string> setup_failure;
  auto setup = [&settings, &setup_failure](const platform::AppHandle&) -> Result<void> {
    auto done = setup_hook(*settings);
    if (!done) setup_failure = done.error().message;
    return done;
  };
  auto handler = [settings, &tasks](platform::CommandCall call) {
    return invoke_handler(std::move(call), settings, tasks);
  };
  const auto ran = platform::run_shell(app_context(*settings), setup, handler);

  if (setup_failure) {
    print_fatal("Failed to setup app: " + *setup_failure);
  } else if (!ran) {
    print_fatal("error while running application: " + ran.error().message);
  }

  // The last window has closed (or the shell never ran): every task is asked to stop at its next
  // wait, and what it leaves behind is what a failed operation leaves.
  const int status = ran ? EXIT_SUCCESS : EXIT_FAILURE;
  if (!tasks.stop_and_join(TASK_STOP_DEADLINE)) {
    // A task blocked in the kernel past the deadline cannot be joined, and nothing it uses may be
    // torn down under it: the process ends here, without exit handlers, once its output is out.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  network.tear_down();
  return status;
}

}  // namespace vl
