#include "app/records.h"

namespace vl {

Result<void> application_local_meta_to_json(const ApplicationLocalMeta&, std::FILE*) { return fail("not built"); }
std::string download_progress_to_json(const DownloadProgress&) { return "{}"; }
nlohmann::json application_file_to_value(const ApplicationFile&) { return nullptr; }
nlohmann::json application_version_to_value(const ApplicationVersion&) { return nullptr; }
nlohmann::json application_meta_to_value(const ApplicationMeta&) { return nullptr; }
nlohmann::json application_local_meta_to_value(const ApplicationLocalMeta&) { return nullptr; }
Result<ApplicationMeta> parse_application_meta(std::string_view) { return fail("not built"); }
Result<ApplicationLocalMeta> parse_application_local_meta_stream(std::FILE* file) {
  if (file) std::fclose(file);
  return fail("not built");
}

}  // namespace vl
