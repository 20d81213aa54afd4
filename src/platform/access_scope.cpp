#include "platform/shell.h"

namespace vl::platform {

std::string no_access_scope_message(std::string_view window_label, std::string_view url) {
  return "no access scope is defined for window `" + std::string(window_label) + "` and URL `" +
         std::string(url) + "`";
}

}  // namespace vl::platform
