#pragma once
// Taking the named arguments of a command call, with the command bridge's exact rejection texts.
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "utils/error.h"

namespace vl {

// The string under "appId". The error holds the whole rejection text:
// "invalid args `appId` for command `<command>`: <reason>".
Result<std::string> take_app_id(const platform::CommandArgs& args, std::string_view command);

}  // namespace vl
