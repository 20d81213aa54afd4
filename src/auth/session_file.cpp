#include "auth/session_file.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "core/app_data_dir.h"
#include "platform/user_protection.h"
#include "utils/file_write.h"
#include "utils/json_text.h"
#include "utils/string_object_file.h"

namespace vl {

namespace {

constexpr const char* SESSION_FILE_NAME = "session.json";
constexpr const char* SESSION_MEMBER = "session_id";
// Only the user may read the file, even though its value is protected.
constexpr mode_t SESSION_FILE_MODE = 0600;

}  // namespace

Result<void> write_session_file(const std::string& session_id, std::stop_token stop) {
  auto dir = open_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto protected_text = platform::protect_for_user(session_id, std::move(stop));
  if (!protected_text) return std::unexpected(protected_text.error());
  const std::string bytes = json_text_in_order(nlohmann::ordered_json{{SESSION_MEMBER, *protected_text}});
  // A new file takes the name, whatever stood there: a link is replaced, never written through,
  // a file of another mode gives way to one of the user's alone, a reader never sees half a
  // session, and a power cut after this leaves the new session in place.
  auto written = write_file_atomically(dir->get(), SESSION_FILE_NAME, SESSION_FILE_MODE, IfNameTaken::replace, bytes);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<std::string> read_session_id(std::stop_token stop) {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto object = read_string_object_file(*dir / SESSION_FILE_NAME);
  if (!object) return std::unexpected(object.error());
  auto found = object->find(SESSION_MEMBER);
  if (found == object->end()) return fail("session.json has no session_id");
  if (auto opened = platform::open_for_user(found->second, std::move(stop))) return std::move(*opened);
  return std::move(found->second);
}

Result<void> delete_session_file() {
  auto dir = open_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  // A link at the name is removed itself, never what it leads to.
  if (::unlinkat(dir->get(), SESSION_FILE_NAME, 0) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace vl
