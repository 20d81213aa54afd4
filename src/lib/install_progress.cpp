#include "lib/install_progress.h"

#include "app/record_text.h"

namespace vl::commands {

ProgressCallback install_progress_callback(platform::AppHandle app, std::string app_id) {
  return [app = std::move(app), event = std::string(INSTALL_PROGRESS_EVENT) + app_id](const DownloadProgress& progress) {
    return app.emit(event, download_progress_to_json(progress));
  };
}

}  // namespace vl::commands
