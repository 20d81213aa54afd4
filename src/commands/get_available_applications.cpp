#include "app/catalogue.h"
#include "commands/commands.h"

namespace vl::commands {

Result<std::vector<ApplicationMeta>> get_available_applications(const Settings& settings, std::stop_token stop) {
  return list_applications(settings, std::move(stop));
}

}  // namespace vl::commands
