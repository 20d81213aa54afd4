#include "auth/session_requests.h"
#include "commands/commands.h"

namespace vl::commands {

Result<void> sign_out(const Settings& settings) { return sign_out_session(settings); }

}  // namespace vl::commands
