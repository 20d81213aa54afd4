#include "lib/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "aws/init_s3_client.h"
#include "lib/dispatcher.h"
#include "lib/setup_hook.h"
#include "platform/shell.h"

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
      },
  };
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  // Detached tasks may still run; end without running static destructors under them.
  std::_Exit(1);
}

}  // namespace

int run(const Settings& settings_value) {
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
  return 0;
}

}  // namespace vl
