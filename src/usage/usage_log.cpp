#include "usage/usage_log.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "lib/app_data_dir.h"
#include "platform/http_client.h"
#include "usage/string_object_file.h"

namespace vl {

namespace {

constexpr const char* USAGE_FILE_NAME = "usage.json";
constexpr const char* USAGE_LOG_PATH = "/api/log/usage";

// A version-4 UUID in its 36-character lower-case form.
Result<std::string> new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("the random source failed");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
  return text;
}

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The new identifier, or nothing when another report made "usage.json" first. A file that could
// not be written whole never appears: it would count as existing and unreadable, and fail every
// later report.
Result<std::optional<std::string>> make_usage_file(const std::filesystem::path& path) {
  auto id = new_uuid_v4();
  if (!id) return std::unexpected(id.error());
  const std::string bytes = nlohmann::json{{"usage_id", *id}}.dump(2);
  auto made = create_file_whole(path, bytes, 0644);
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::nullopt;
  return std::move(*id);
}

}  // namespace

Result<std::string> get_usage_id() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto path = *dir / USAGE_FILE_NAME;

  // Whatever keeps the file system from reporting on the path (not only its absence) makes a new
  // identifier; an existing file that cannot be read is never replaced.
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    auto made = make_usage_file(path);
    if (!made) return std::unexpected(made.error());
    if (*made) return std::move(**made);
  }

  auto object = read_string_object_file(path);
  if (!object) return std::unexpected(object.error());
  auto found = object->find("usage_id");
  if (found == object->end()) return fail("usage.json has no usage_id");
  return found->second;
}

std::string write_usage_log_json(const UsageLog& log) {
  return "{\"id\":" + json_string(log.id) + ",\"productId\":" + json_string(log.productId) +
         ",\"type\":" + json_string(log.type) + "}";
}

Result<void> post_usage_log(const Settings& settings, const std::string& app_id, const std::string& kind) {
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
  auto response = platform::send_request(settings, request);
  if (!response) return std::unexpected(response.error());
  return {};
}

}  // namespace vl
