// The command bridge as the page sees it: names matched exactly, arguments taken with the exact
// rejection texts, every call answered once.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/runner_client.h"

namespace vl::test {
namespace {

using nlohmann::json;

// Each test gets its own scratch folder and runner; scratch is declared first because the runner
// is initialised from it.
class DispatcherTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  Runner runner{standard_runner_options(scratch)};
};

TEST_F(DispatcherTest, NamesThatAreNoCommandAreRejectedWithTheNameAsSent) {
  // Case changes, a trailing blank, the empty name and a name that is not a command are all
  // rejected; the name is echoed as sent, so "get_me " gives "Command get_me  not found" with two
  // blanks.
  for (const std::string name : {"Get_me", "get_me ", "", "IS_INSTALLED", "install"}) {
    auto reply = runner.call(name, json::object());
    EXPECT_EQ(reply["err"], "Command " + name + " not found") << "name: '" << name << "'";
  }
}

TEST_F(DispatcherTest, ArgumentErrorsCarryTheBridgeTexts) {
  struct Case {
    const char* command;
    json args;
    std::string reason;
  };
  // A missing key covers an empty object, an array instead of an object, and the key spelt
  // "AppId"; each wrong type has its own wording.
  const std::vector<Case> cases{
      {"install_application", json::object(), "command install_application missing required key appId"},
      {"is_installed", json::array({"x"}), "command is_installed missing required key appId"},
      {"uninstall_application", json{{"AppId", "x"}}, "command uninstall_application missing required key appId"},
      {"is_installed", json{{"appId", 5}}, "invalid type: integer `5`, expected a string"},
      {"launch_application", json{{"appId", -3}}, "invalid type: integer `-3`, expected a string"},
      {"is_installed", json{{"appId", 1.5}}, "invalid type: floating point `1.5`, expected a string"},
      {"update_available", json{{"appId", nullptr}}, "invalid type: null, expected a string"},
      {"get_application_local_meta", json{{"appId", true}}, "invalid type: boolean `true`, expected a string"},
      {"update_application", json{{"appId", json::array()}}, "invalid type: sequence, expected a string"},
      {"is_installed", json{{"appId", json::object()}}, "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = runner.call(c.command, c.args);
    // Every reason carries the same prefix naming the argument and the command.
    EXPECT_EQ(reply["err"], std::string("invalid args `appId` for command `") + c.command + "`: " + c.reason)
        << c.command << " " << c.args.dump();
  }
  // A rejected call runs no body: nothing was created below the data folder.
  EXPECT_FALSE(std::filesystem::exists(runner_data_dir(scratch) / "applications"));
}

TEST_F(DispatcherTest, BytePayloadsAreRejectedForCommandsThatTakeAnAppId) {
  for (const std::string command : {"is_installed", "install_application", "launch_application"}) {
    // send returns the call's id and answer waits for the reply carrying it; a bytes payload
    // stands in place of args.
    auto reply = runner.answer(runner.send({{"cmd", command}, {"bytes", "AAEC"}}));
    EXPECT_EQ(reply["err"], "invalid args `appId` for command `" + command + "`: command " + command +
                                " expected a value for key appId but the IPC call used a bytes payload");
  }
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsNeverLookAtThem) {
  // get_me takes no arguments: an array, a number and a string all give ok null, and so does a
  // bytes payload below.
  for (const json& args : {json::array({1, 2}), json(7), json("text")}) {
    auto reply = runner.call("get_me", args);
    EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_null()) << args.dump() << " -> " << reply.dump();
  }
  auto bytes = runner.answer(runner.send({{"cmd", "get_me"}, {"bytes", "AAEC"}}));
  EXPECT_EQ(bytes["ok"], nullptr);
}

TEST_F(DispatcherTest, ExtraMembersAreIgnoredAndAnEmptyAppIdIsPassedOn) {
  // Members besides appId are ignored rather than rejected.
  EXPECT_EQ(runner.call("is_installed", {{"appId", "x"}, {"app", "other"}, {"more", 1}})["ok"], false);
  // An empty appId reaches the command itself, which answers false or null instead of rejecting
  // the argument.
  EXPECT_EQ(runner.call("is_installed", {{"appId", ""}})["ok"], false);
  EXPECT_EQ(runner.call("get_application_local_meta", {{"appId", ""}})["ok"], nullptr);
}

TEST_F(DispatcherTest, PagesOfAnotherOriginNeverReachTheDispatcher) {
  // The "window" member makes the call come from another page; it is refused before dispatch with
  // a "no access scope" error.
  auto reply = runner.answer(runner.send({{"cmd", "get_me"}, {"args", json::object()}, {"window", "auth"}}));
  ASSERT_TRUE(reply.contains("err"));
  EXPECT_NE(reply["err"].get<std::string>().find("no access scope"), std::string::npos);
}

TEST_F(DispatcherTest, EveryCallOfABurstIsAnsweredExactlyOnce) {
  std::vector<int> ids;
  // 200 calls are sent without waiting, rotating by i % 3 through is_installed,
  // get_application_local_meta and an unknown command.
  for (int i = 0; i < 200; ++i) {
    const char* command = i % 3 == 0 ? "is_installed" : i % 3 == 1 ? "get_application_local_meta" : "no_such";
    ids.push_back(runner.send({{"cmd", command}, {"args", {{"appId", "app-" + std::to_string(i)}}}}));
  }
  for (int id : ids) EXPECT_FALSE(runner.answer(id).is_null()) << id;
  // After the runner exits, its whole output is scanned, so duplicates sent after the first answer
  // would be counted too.
  EXPECT_EQ(runner.finish(), 0);
  std::map<int, int> answers;
  for (const auto& line : runner.stdout_lines()) {
    // Parsing without exceptions: lines that are not objects, or that have no id (events), are
    // skipped.
    auto parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.contains("id")) ++answers[parsed["id"].get<int>()];
  }
  // Each id must be answered exactly once, neither dropped nor repeated.
  for (int id : ids) EXPECT_EQ(answers[id], 1) << id;
}

}  // namespace
}  // namespace vl::test
