#include "app/local_store.h"
#include "commands/commands.h"

namespace vl::commands {

// Null for every failure: the front end only asks whether there is a record to show.
std::optional<ApplicationLocalMeta> get_application_local_meta(const std::string& app_id) {
  auto meta = read_local_meta(app_id);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

}  // namespace vl::commands
