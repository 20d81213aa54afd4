#include "lib/dispatcher.h"

#include <array>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/record_values.h"
#include "commands/commands.h"
#include "lib/command_args.h"

namespace vl {

namespace {

using nlohmann::json;
using platform::AppHandle;
using platform::CommandCall;

// What a body's result becomes: its value tree, or the error whose text the call is rejected with.
using Answer = Result<json>;

Answer to_answer(Result<void> result) {
  if (!result) return std::unexpected(result.error());
  return json(nullptr);
}

template <class Record, class ToValue>
Answer to_answer(const std::optional<Record>& record, ToValue to_value) {
  return record ? to_value(*record) : json(nullptr);
}

enum class Takes { nothing, app, app_id, app_and_app_id };

struct CommandSpec {
  std::string_view name;
  Takes takes;
  Answer (*body)(const Settings&, const AppHandle&, const std::string& app_id);
};

const std::array<CommandSpec, 10> TASK_COMMANDS{{
    {"get_me", Takes::nothing,
     [](const Settings& s, const AppHandle&, const std::string&) {
       return to_answer(commands::get_me(s), user_to_json_value);
     }},
    {"sign_in", Takes::app,
     [](const Settings& s, const AppHandle& app, const std::string&) {
       return to_answer(commands::sign_in(s, app));
     }},
    {"sign_out", Takes::nothing,
     [](const Settings& s, const AppHandle&, const std::string&) { return to_answer(commands::sign_out(s)); }},
    {"update_available", Takes::app_id,
     [](const Settings& s, const AppHandle&, const std::string& id) -> Answer {
       return json(commands::update_available(s, id));
     }},
    {"launch_application", Takes::app_id,
     [](const Settings& s, const AppHandle&, const std::string& id) {
       return to_answer(commands::launch_application(s, id));
     }},
    {"update_application", Takes::app_and_app_id,
     [](const Settings& s, const AppHandle& app, const std::string& id) {
       return to_answer(commands::update_application(s, app, id));
     }},
    {"install_application", Takes::app_and_app_id,
     [](const Settings& s, const AppHandle& app, const std::string& id) {
       return to_answer(commands::install_application(s, app, id));
     }},
    {"uninstall_application", Takes::app_id,
     [](const Settings&, const AppHandle&, const std::string& id) {
       return to_answer(commands::uninstall_application(id));
     }},
    {"get_available_applications", Takes::nothing,
     [](const Settings& s, const AppHandle&, const std::string&) -> Answer {
       auto list = commands::get_available_applications(s);
       if (!list) return std::unexpected(list.error());
       json array = json::array();
       for (const auto& meta : *list) array.push_back(application_meta_to_value(meta));
       return array;
     }},
    {"get_application_local_meta", Takes::app_id,
     [](const Settings&, const AppHandle&, const std::string& id) {
       return to_answer(commands::get_application_local_meta(id), application_local_meta_to_value);
     }},
}};

constexpr std::string_view IS_INSTALLED = "is_installed";

std::string json_text(const json& value) {
  // Strings from outside may hold invalid UTF-8; they reach the page with U+FFFD in their place.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reject(platform::Reply& reply, const std::string& message) { reply.reject(json_text(json(message))); }

// The body of one command task: take the arguments, run the body, answer once.
void run_command_task(const CommandSpec& spec, CommandCall call, std::shared_ptr<const Settings> settings) {
  try {
    std::string app_id;
    if (spec.takes == Takes::app_id || spec.takes == Takes::app_and_app_id) {
      auto taken = take_app_id(call.args, call.name);
      if (!taken) return reject(*call.reply, taken.error().message);
      app_id = std::move(*taken);
    }
    auto answer = spec.body(*settings, call.app, app_id);
    if (answer) {
      call.reply->resolve(json_text(*answer));
    } else {
      reject(*call.reply, answer.error().message);
    }
  } catch (const std::exception& e) {
    reject(*call.reply, e.what());
  } catch (...) {
    reject(*call.reply, "unknown error");
  }
}

}  // namespace

bool invoke_handler(CommandCall call, std::shared_ptr<const Settings> settings) {
  if (call.name == IS_INSTALLED) {
    auto app_id = take_app_id(call.args, call.name);
    if (!app_id) {
      reject(*call.reply, app_id.error().message);
    } else {
      call.reply->resolve(json_text(json(commands::is_installed(std::move(*app_id)))));
    }
    return true;
  }
  for (const auto& spec : TASK_COMMANDS) {
    if (call.name != spec.name) continue;
    auto reply = call.reply;
    try {
      std::thread(run_command_task, std::cref(spec), std::move(call), std::move(settings)).detach();
    } catch (const std::system_error& e) {
      reject(*reply, e.what());  // no thread could be started; the call still gets its answer
    }
    return true;
  }
  return false;
}

}  // namespace vl
