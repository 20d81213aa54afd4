#include "app/catalogue.h"
#include "commands/commands.h"

namespace vl::commands {

Result<std::vector<ApplicationMeta>> get_available_applications(const Settings& settings) {
  return list_applications(settings);
}

}  // namespace vl::commands
