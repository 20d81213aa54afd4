#include "lib/command_args.h"

#include "utils/json_describe.h"

namespace vl {

namespace {

constexpr std::string_view APP_ID_KEY = "appId";

Error argument_error(std::string_view command, const std::string& reason) {
  return Error{"invalid args `" + std::string(APP_ID_KEY) + "` for command `" + std::string(command) +
               "`: " + reason};
}

}  // namespace

Result<std::string> take_app_id(const platform::CommandArgs& args, std::string_view command) {
  const std::string name(command);
  if (std::holds_alternative<platform::Bytes>(args)) {
    return std::unexpected(argument_error(
        command, "command " + name + " expected a value for key " + std::string(APP_ID_KEY) +
                     " but the IPC call used a bytes payload"));
  }
  const auto& value = std::get<nlohmann::json>(args);
  const auto member = value.is_object() ? value.find(APP_ID_KEY) : value.end();
  if (!value.is_object() || member == value.end()) {
    return std::unexpected(
        argument_error(command, "command " + name + " missing required key " + std::string(APP_ID_KEY)));
  }
  if (!member->is_string()) {
    return std::unexpected(
        argument_error(command, "invalid type: " + describe_json_value(*member) + ", expected a string"));
  }
  return member->get<std::string>();
}

}  // namespace vl
