#include "lib/dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "app/record_values.h"
#include "lib/command_args.h"
#include "lib/commands.h"
#include "utils/json_text.h"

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

// What a command body works with besides its appId.
struct TaskContext {
  const Settings& settings;
  const AppHandle& app;  // of the calling window; it comes with every call
  std::stop_token stop;  // requested when the launcher ends; the body's network waits end on it
  TaskGroup& tasks;      // for a task the body starts itself (the sign-in completion); it joins
                         // every task before it goes
};

// The one argument taken from the JSON arguments, for the commands that take it.
enum class JsonArgs { none, app_id };

// Where the body runs: on the calling thread, for the one command that only looks at the disk, or
// as a task of its own, for every command that may wait.
enum class Runs { at_once, as_task };

struct CommandSpec {
  std::string_view name;
  JsonArgs args;
  Runs runs;
  Answer (*body)(const TaskContext& task, const std::string& app_id);
};

// Sized by its entries, so no entry is ever a default-filled gap; the checks below make a table
// that misses a command, names one twice or leaves a body out fail to compile.
constexpr auto COMMANDS = std::to_array<CommandSpec>({
    {"get_me", JsonArgs::none, Runs::as_task,
     [](const TaskContext& t, const std::string&) {
       return to_answer(commands::get_me(t.settings, t.stop), user_to_json_value);
     }},
    {"sign_in", JsonArgs::none, Runs::as_task,
     [](const TaskContext& t, const std::string&) { return to_answer(commands::sign_in(t.settings, t.app, t.tasks)); }},
    {"sign_out", JsonArgs::none, Runs::as_task,
     [](const TaskContext& t, const std::string&) { return to_answer(commands::sign_out(t.settings, t.stop)); }},
    {"is_installed", JsonArgs::app_id, Runs::at_once,
     [](const TaskContext&, const std::string& id) -> Answer { return json(commands::is_installed(id)); }},
    {"update_available", JsonArgs::app_id, Runs::as_task,
     [](const TaskContext& t, const std::string& id) -> Answer {
       return json(commands::update_available(t.settings, id, t.stop));
     }},
    {"launch_application", JsonArgs::app_id, Runs::as_task,
     [](const TaskContext& t, const std::string& id) {
       return to_answer(commands::launch_application(t.settings, id, t.stop));
     }},
    {"update_application", JsonArgs::app_id, Runs::as_task,
     [](const TaskContext& t, const std::string& id) {
       return to_answer(commands::update_application(t.settings, t.app, id, t.stop));
     }},
    {"install_application", JsonArgs::app_id, Runs::as_task,
     [](const TaskContext& t, const std::string& id) {
       return to_answer(commands::install_application(t.settings, t.app, id, t.stop));
     }},
    {"uninstall_application", JsonArgs::app_id, Runs::as_task,
     [](const TaskContext& t, const std::string& id) {
       return to_answer(commands::uninstall_application(id, t.stop));
     }},
    {"get_available_applications", JsonArgs::none, Runs::as_task,
     [](const TaskContext& t, const std::string&) -> Answer {
       auto list = commands::get_available_applications(t.settings, t.stop);
       if (!list) return std::unexpected(list.error());
       json array = json::array();
       for (const auto& meta : *list) array.push_back(application_meta_to_value(meta));
       return array;
     }},
    {"get_application_local_meta", JsonArgs::app_id, Runs::as_task,
     [](const TaskContext&, const std::string& id) {
       return to_answer(commands::get_application_local_meta(id), application_local_meta_to_value);
     }},
});

constexpr bool every_entry_named_once_with_a_body() {
  for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
    if (COMMANDS[i].name.empty() || COMMANDS[i].body == nullptr) return false;
    for (std::size_t j = i + 1; j < COMMANDS.size(); ++j)
      if (COMMANDS[i].name == COMMANDS[j].name) return false;
  }
  return true;
}
static_assert(COMMANDS.size() == commands::COMMAND_COUNT, "one entry for each command of lib/commands.h");
static_assert(every_entry_named_once_with_a_body());

void reject(platform::Reply& reply, const std::string& message) { reply.reject(json_text(json(message))); }

// The body of one command: take the arguments, run the body, answer once. The call (with
// its answer channel and the shell handle) is held until after the answer.
void run_command(const CommandSpec& spec, const CommandCall& call, const TaskContext& task) {
  try {
    std::string app_id;
    if (spec.args == JsonArgs::app_id) {
      auto taken = take_app_id(call.args, call.name);
      if (!taken) return reject(*call.reply, taken.error().message);
      app_id = std::move(*taken);
    }
    auto answer = spec.body(task, app_id);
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

bool invoke_handler(CommandCall call, std::shared_ptr<const Settings> settings, TaskGroup& tasks) {
  const auto spec = std::ranges::find(COMMANDS, call.name, &CommandSpec::name);
  if (spec == COMMANDS.end()) return false;
  if (spec->runs == Runs::at_once) {
    run_command(*spec, call, TaskContext{*settings, call.app, std::stop_token{}, tasks});
    return true;
  }
  auto reply = call.reply;
  auto started = tasks.start([spec = *spec, &tasks, call = std::move(call), settings = std::move(settings)](
                                 std::stop_token stop) {
    run_command(spec, call, TaskContext{*settings, call.app, std::move(stop), tasks});
  });
  // A task that could not be started runs no body; the call still gets its answer.
  if (!started) reject(*reply, started.error().message);
  return true;
}

}  // namespace vl
