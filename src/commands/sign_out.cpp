#include "auth/session_requests.h"
#include "commands/commands.h"

namespace vl::commands {

Result<void> sign_out(const Settings& settings, std::stop_token stop) {
  return sign_out_session(settings, std::move(stop));
}

}  // namespace vl::commands
