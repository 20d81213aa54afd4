#include "usage/usage_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <uuid/uuid.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "core/app_data_dir.h"
#include "platform/http_client.h"
#include "utils/file_write.h"
#include "utils/json_text.h"
#include "utils/string_object_file.h"

namespace vl {

namespace {

constexpr const char* USAGE_FILE_NAME = "usage.json";
constexpr const char* USAGE_LOG_PATH = "/api/log/usage";
constexpr mode_t USAGE_FILE_MODE = 0644;

// A version-4 UUID from the system's random source, in its 36-character lower-case form.
std::string new_uuid_v4() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  char text[UUID_STR_LEN];
  uuid_unparse_lower(bytes, text);
  return text;
}

// The new identifier, or nothing when another report made "usage.json" first. A file that could
// not be written whole never appears: it would count as existing and unreadable, and fail every
// later report.
Result<std::optional<std::string>> make_usage_file(int data_folder, IfNameTaken if_taken) {
  std::string id = new_uuid_v4();
  const std::string bytes = nlohmann::json{{"usage_id", id}}.dump(2);
  auto made = write_file_atomically(data_folder, USAGE_FILE_NAME, USAGE_FILE_MODE, if_taken, bytes);
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::nullopt;
  return id;
}

}  // namespace

Result<std::string> get_usage_id() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto data_folder = open_app_data_dir();
  if (!data_folder) return std::unexpected(data_folder.error());
  const auto path = *dir / USAGE_FILE_NAME;

  // Whatever keeps the file system from reporting on the file (not only its absence) makes a new
  // identifier; an existing file that cannot be read is never replaced. A link at the name is
  // followed to read what it leads to; where it leads to nothing, the new file takes the link's
  // place instead of being written through it.
  struct stat info{};
  if (::fstatat(data_folder->get(), USAGE_FILE_NAME, &info, 0) != 0) {
    // A file that another report made meanwhile is read, never replaced.
    const bool name_taken = ::fstatat(data_folder->get(), USAGE_FILE_NAME, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (!name_taken || S_ISLNK(info.st_mode)) {
      // Of two reports that make the file at once, the first keeps the name and the other reads it.
      auto made = make_usage_file(data_folder->get(), name_taken ? IfNameTaken::replace : IfNameTaken::keep_existing);
      if (!made) return std::unexpected(made.error());
      if (*made) return std::move(**made);
    }
  }

  auto object = read_string_object_file(path);
  if (!object) return std::unexpected(object.error());
  auto found = object->find("usage_id");
  if (found == object->end()) return fail("usage.json has no usage_id");
  return found->second;
}

std::string write_usage_log_json(const UsageLog& log) {
  return json_text_in_order(nlohmann::ordered_json{{"id", log.id}, {"productId", log.productId}, {"type", log.type}});
}

Result<void> post_usage_log(const Settings& settings, const std::string& app_id, const std::string& kind,
                            std::stop_token stop) {
  auto id = get_usage_id();
  if (!id) return std::unexpected(id.error());

  platform::HttpRequest request{
      .method = "POST",
      .url = settings.service_base + USAGE_LOG_PATH,
      .headers = {{"Content-Type", "application/json"}},
      .body = write_usage_log_json(UsageLog{.id = *id, .productId = app_id, .type = kind}),
      .redirects = platform::DEFAULT_REDIRECT_POLICY,
      .body_handling = platform::BodyHandling::ignore,
  };
  auto response = platform::send_request(request, service_timeouts(settings), std::move(stop));
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace vl
