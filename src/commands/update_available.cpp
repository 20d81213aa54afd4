#include "app/catalogue.h"
#include "commands/commands.h"

namespace vl::commands {

// Any failure answers false; its text goes nowhere.
bool update_available(const Settings& settings, const std::string& app_id, std::stop_token stop) {
  return check_update(settings, app_id, std::move(stop)).value_or(false);
}

}  // namespace vl::commands
