#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "aws/init_s3_client.h"
#include "lib/dispatcher.h"
#include "lib/setup_hook.h"
#include "platform/shell.h"

// Present only in builds with the leak sanitizer.
extern "C" __attribute__((weak)) void __lsan_do_leak_check();

namespace vl {

namespace {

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

// Ends the process without exit handlers: detached tasks (the object-store set-up, a sign-in
// completion, commands whose window has gone) may still run, and the handlers would tear the TLS
// and curl libraries down under them.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  // _Exit skips the exit-time leak check of sanitizer builds; it runs here instead.
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  std::_Exit(status);
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(1);
}

}  // namespace

void run(const Settings& settings_value) {
  auto settings = std::make_shared<const Settings>(settings_value);

  std::thread(init_s3_client).detach();

  auto setup = [settings](const platform::AppHandle&) -> Result<void> {
    if (auto done = setup_hook(*settings); !done) die("Failed to setup app: " + done.error().message);
    return {};
  };
  auto handler = [settings](platform::CommandCall call) { return invoke_handler(std::move(call), settings); };

  if (auto ran = platform::run_shell(app_context(*settings), setup, handler); !ran) {
    die("error while running application: " + ran.error().message);
  }
  end_process(0);
}

}  // namespace vl
