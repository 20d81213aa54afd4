#include "lib/run.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "aws/init_s3_client.h"
#include "lib/app_data_dir.h"
#include "lib/dispatcher.h"
#include "lib/setup_hook.h"
#include "lib/task_group.h"
#include "platform/shell.h"

namespace vl {

namespace {

// How long the end of the process waits for its tasks once it has asked them to stop. A stopped
// network wait ends within about a second; only a task held up elsewhere (a file operation that
// blocks, hashing a large installed application) takes longer.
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

// curl, and OpenSSL below it, set up once before the first task and torn down only when no task
// can use them any more. OpenSSL would otherwise tear itself down at exit, also under a task that
// was let go at the deadline, so its exit-time clean-up is turned off and done here instead.
class NetworkLibraries {
 public:
  NetworkLibraries() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  NetworkLibraries(const NetworkLibraries&) = delete;
  NetworkLibraries& operator=(const NetworkLibraries&) = delete;

  // Only once every task has been joined. The object-store client's pooled TLS connections go
  // first, while both libraries are still there.
  void tear_down() {
    close_s3_client_connections();
    curl_global_cleanup();
    OPENSSL_cleanup();
  }
};

void print_fatal(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

}  // namespace

int run(const Settings& settings_value) {
  auto settings = std::make_shared<const Settings>(settings_value);
  NetworkLibraries network;
  TaskGroup tasks;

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
  // network wait, and what it leaves behind is what a failed operation leaves. A task still
  // running at the deadline is let go, and what it may still use stays as it is (the libraries,
  // the values of the two cells): the process ends around it.
  if (tasks.stop_and_join(TASK_STOP_DEADLINE)) {
    network.tear_down();
  } else {
    APP_DATA_DIR.keep_value_to_process_end();
    S3_CLIENT.keep_value_to_process_end();
  }
  return ran ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace vl
