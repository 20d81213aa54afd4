// Sign-in, user query and sign-out through the command runner, against the fake web service and a
// private keyring that holds the protection key.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/fake_service.h"
#include "support/keyring.h"
#include "support/runner_client.h"
#include "support/wait_until.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* SIGNED_IN = "vorlenix-launcher://signed-in";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keyring_ = std::make_unique<PrivateKeyring>(); }
  static void TearDownTestSuite() { keyring_.reset(); }
  void SetUp() override { ASSERT_TRUE(keyring_->running()) << "private keyring: " << keyring_->failure(); }

  RunnerOptions options(const std::map<std::string, std::optional<std::string>>& bus_env) const {
    auto options = standard_runner_options(scratch_);
    options.args = service_.runner_args();
    for (const auto& [name, value] : bus_env) options.env[name] = value;
    return options;
  }
  RunnerOptions options() const { return options(keyring_->runner_env()); }

  fs::path session_file() const { return runner_data_dir(scratch_) / "session.json"; }
  void write_session_file(const std::string& bytes) const {
    fs::create_directories(runner_data_dir(scratch_));
    std::ofstream(session_file(), std::ios::binary) << bytes;
  }

  // Opens the sign-in window and navigates it to the callback with that query.
  json sign_in_through_callback(Runner& runner, const std::string& query) {
    EXPECT_EQ(runner.call("sign_in")["ok"], nullptr);
    return runner.answer(runner.send({{"navigate", {{"window", "auth"}, {"url", service_.callback_url() + query}}}}));
  }

  std::vector<HttpRequest> wait_for_exchanges(std::size_t count) const {
    EXPECT_TRUE(wait_until([&] { return service_.requests_to(FakeService::EXCHANGE_PATH).size() >= count; }));
    return service_.requests_to(FakeService::EXCHANGE_PATH);
  }

  static std::unique_ptr<PrivateKeyring> keyring_;
  ScratchDir scratch_;
  FakeService service_;
};

std::unique_ptr<PrivateKeyring> AccountTest::keyring_;

TEST_F(AccountTest, SignInWindowAndItsNavigationHook) {
  Runner runner(options());
  ASSERT_EQ(runner.call("sign_in")["ok"], nullptr);
  const auto windows = runner.window_lines();
  ASSERT_EQ(windows.size(), 2u);  // main, then auth
  EXPECT_EQ(windows[1]["window"],
            json({{"open", "auth"},
                  {"url", service_.base_url() + "/api/auth/google/generate?callback_uri=" + service_.callback_url()},
                  {"width", 400},
                  {"height", 600}}));
  EXPECT_EQ(runner.call("sign_in")["err"], "failed to build auth window");
  // The service's page has no command bridge.
  EXPECT_TRUE(runner.answer(runner.send({{"cmd", "get_me"}, {"window", "auth"}}))["err"].is_string());

  const std::string callback = service_.callback_url();
  struct Row {
    std::string url;
    bool allowed;
  };
  // None of these closes the window or starts an exchange.
  const std::vector<Row> rows{
      {service_.base_url() + "/signin?callback_uri=" + callback, true},
      {service_.base_url() + "/api/auth/google/generate?callback_uri=" + callback + "?code=x", true},
      {callback.substr(0, callback.size() - 1) + "?code=x", true},
      {"about:blank", true},
      {callback, false},
      {callback + "?state=1&codes=2", false},
      {callback + "?Code=x", false},
      {callback + "#code=x", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(runner.answer(runner.send({{"navigate", {{"window", "auth"}, {"url", row.url}}}}))["ok"], row.allowed) << row.url;
  EXPECT_EQ(runner.window_lines().size(), 2u);

  // Names are compared after decoding; the first "code" counts; "%2F" and "+" decode.
  EXPECT_EQ(runner.answer(runner.send({{"navigate", {{"window", "auth"}, {"url", callback + "?%63ode=a%2Fb+c%26d&code=second"}}}}))["ok"],
            false);
  auto exchanges = wait_for_exchanges(1);
  EXPECT_EQ(exchanges[0].method, "GET");
  EXPECT_EQ(exchanges[0].target, std::string(FakeService::EXCHANGE_PATH) + "?code=a%2Fb%20c%26d&redirect_uri=" + callback);
  // The close is queued to the event loop, so its line may come after the exchange has arrived.
  EXPECT_TRUE(wait_until([&] { return runner.window_lines().back()["window"] == json({{"close", "auth"}}); }))
      << runner.window_lines().back();

  // The label is free again; a URL that continues the callback's path counts as the callback.
  ASSERT_EQ(runner.call("sign_in")["ok"], nullptr);
  EXPECT_EQ(runner.answer(runner.send({{"navigate", {{"window", "auth"}, {"url", callback + "-more/x?code=c2&code=c3"}}}}))["ok"],
            false);
  exchanges = wait_for_exchanges(2);
  EXPECT_EQ(exchanges[1].query, "code=c2&redirect_uri=" + callback);
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(AccountTest, SignInPageUrlThatDoesNotParseOpensNoWindow) {
  auto broken = options();
  broken.args = {"--service-base", "no scheme at all", "--callback-url", service_.callback_url()};
  Runner runner(broken);
  const json answer = runner.call("sign_in");
  ASSERT_TRUE(answer["err"].is_string()) << answer;
  EXPECT_NE(answer["err"], "failed to build auth window");
  EXPECT_EQ(runner.window_lines().size(), 1u);
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(AccountTest, ExchangeStoresTheSessionProtectedAndTellsEveryWindow) {
  Runner runner(options());
  EXPECT_EQ(sign_in_through_callback(runner, "?code=" + service_.code())["ok"], false);
  ASSERT_TRUE(wait_until([&] { return !runner.events().empty(); }));
  EXPECT_EQ(runner.events()[0], json({{"event", SIGNED_IN}, {"payload", nullptr}}));

  const std::string bytes = read_bytes(session_file());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(bytes, match, std::regex(R"re(\{"session_id":"([A-Za-z0-9+/]+={0,2})"\})re"))) << bytes;
  EXPECT_EQ(bytes.size(), match[1].length() + 17);
  EXPECT_EQ(bytes.find(service_.session_id()), std::string::npos) << "session id in the clear";
  EXPECT_EQ(fs::status(session_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The exchange's redirect answer was not followed.
  EXPECT_TRUE(service_.requests_to(FakeService::CALLBACK_PATH).empty());
  EXPECT_EQ(runner.finish(), 0);

  // A later start reads the session back through the keyring.
  Runner again(options());
  const json user = again.call("get_me")["ok"];
  EXPECT_EQ(user.dump(),
            R"({"createdAt":"2024-03-01T09:30:00.000Z","email":"demo.user@example.com","stripeCustomerId":"cus_Demo1234",)"
            R"("uniqueId":"usr_01HV7Q3Z9K","updatedAt":"2024-05-12T17:05:42.000Z"})");
  EXPECT_EQ(service_.requests_to(FakeService::USER_PATH).back().header("Cookie"), "session_id=" + service_.session_id());
  EXPECT_EQ(again.finish(), 0);
  for (const auto& line : again.stdout_lines()) EXPECT_EQ(line.find(service_.session_id()), std::string::npos) << line;
  EXPECT_EQ(again.stderr_text().find(service_.session_id()), std::string::npos);
}

TEST_F(AccountTest, SetCookieRulesOfTheExchange) {
  struct Row {
    std::string name;
    HttpResponse answer;
    std::optional<std::string> stored;  // the Cookie the next user query sends, or no session
  };
  const std::vector<Row> rows{
      {"302 answer", {.status = 302, .headers = {{"Location", "/not-followed"}, {"Set-Cookie", "session_id=s302; Path=/; HttpOnly"}}}, "s302"},
      {"401 answer", {.status = 401, .headers = {{"Set-Cookie", "session_id=s401"}}, .body = "{}"}, "s401"},
      {"two cookies", {.headers = {{"Set-Cookie", "session_id=first"}, {"Set-Cookie", "session_id=second"}}}, "first"},
      {"quoted, percent kept", {.headers = {{"Set-Cookie", " session_id = \"q%2Fv=1\" ; Max-Age=60"}}}, "q%2Fv=1"},
      {"unparsable first", {.headers = {{"Set-Cookie", "no-equals-sign; session_id=x"}, {"Set-Cookie", "=v"}, {"Set-Cookie", "session_id=second"}}}, "second"},
      {"names that differ", {.headers = {{"Set-Cookie", "Session_Id=a"}, {"Set-Cookie", "session_idx=b"}}}, std::nullopt},
      {"no cookie", {.status = 500}, std::nullopt},
      // A value that no later request could carry is no cookie at all.
      {"control characters in the value",
       {.headers = {{"Set-Cookie", "session_id=a\rb"}, {"Set-Cookie", "session_id=a\x01"}, {"Set-Cookie", "session_id=\"a\x7F\""},
                    {"Set-Cookie", std::string("session_id=a\0b", 14)}, {"Set-Cookie", "session_id=a\tb"}}},
       std::nullopt},
      {"a control character first, a clean value second",
       {.headers = {{"Set-Cookie", "session_id=bad\x1B[0m"}, {"Set-Cookie", "session_id=clean"}}}, "clean"},
      // The exchange's body is never read, however long it is.
      {"endless body", {.status = 302, .headers = {{"Location", "/not-followed"}, {"Set-Cookie", "session_id=s"}}, .endless_body = true},
       "s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(session_file());
    service_.clear_requests();
    service_.answer(std::string(FakeService::EXCHANGE_PATH), row.answer);
    Runner runner(options());
    sign_in_through_callback(runner, "?code=k");
    wait_for_exchanges(1);
    if (row.stored) {
      ASSERT_TRUE(wait_until([&] { return !runner.events().empty(); }));
      EXPECT_TRUE(runner.call("get_me")["ok"].is_null());  // the fake knows only its own session
      EXPECT_EQ(service_.requests_to(FakeService::USER_PATH).at(0).header("Cookie"), "session_id=" + *row.stored);
    } else {
      runner.wait_idle();  // the sign-in completion has ended
      EXPECT_TRUE(runner.events().empty());
      EXPECT_FALSE(fs::exists(session_file()));
    }
    EXPECT_TRUE(service_.requests_to("/not-followed").empty());
    EXPECT_EQ(runner.finish(), 0);
  }
}

TEST_F(AccountTest, SecondSignInReplacesTheSession) {
  Runner runner(options());
  sign_in_through_callback(runner, "?code=" + service_.code());
  ASSERT_TRUE(wait_until([&] { return runner.events().size() == 1; }));
  const std::string first = read_bytes(session_file());
  service_.set_session_id("second-session");
  sign_in_through_callback(runner, "?code=" + service_.code());
  ASSERT_TRUE(wait_until([&] { return runner.events().size() == 2; }));
  EXPECT_NE(read_bytes(session_file()), first);
  EXPECT_EQ(runner.call("get_me")["ok"]["email"], "demo.user@example.com");
  EXPECT_EQ(service_.requests_to(FakeService::USER_PATH).back().header("Cookie"), "session_id=second-session");
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(AccountTest, WithoutAnUsableSecretServiceNothingIsWritten) {
  PrivateKeyring locked;
  ASSERT_TRUE(locked.running()) << locked.failure();
  ASSERT_TRUE(locked.set_locked(true));
  for (const auto& env : {no_secret_service_env(), locked.runner_env()}) {
    service_.clear_requests();
    Runner runner(options(env));
    const auto start = std::chrono::steady_clock::now();
    sign_in_through_callback(runner, "?code=" + service_.code());
    wait_for_exchanges(1);
    runner.wait_idle();  // the sign-in completion has ended
    EXPECT_EQ(runner.finish(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(runner.events().empty());
    EXPECT_FALSE(fs::exists(session_file()));
  }
}

TEST_F(AccountTest, StoredSessionFileForms) {
  const std::string id = service_.session_id();
  struct Row {
    std::string name;
    std::string file;        // "" with exists=false: no file
    std::optional<std::string> cookie;  // the Cookie sent, or no request at all
  };
  const std::vector<Row> rows{
      {"clear id written by hand, further member, final line feed", " {\"x\":\"y\",\"session_id\":\"" + id + "\"}\n", "session_id=" + id},
      {"last duplicate wins", "{\"session_id\":\"old\",\"session_id\":\"" + id + "\"}", "session_id=" + id},
      {"protected by someone else", "{\"session_id\":\"AdTX8K2h5GzQ0wvY1y3oJqRm9LuKbEfI0cXsWnAaPpZtV/+5\"}",
       "session_id=AdTX8K2h5GzQ0wvY1y3oJqRm9LuKbEfI0cXsWnAaPpZtV/+5"},
      {"number member", "{\"session_id\":\"" + id + "\",\"n\":1}", std::nullopt},
      {"trailing text", "{\"session_id\":\"" + id + "\"}x", std::nullopt},
      {"truncated", "{\"session_id\":\"" + id, std::nullopt},
      {"empty", "", std::nullopt},
      {"no session_id", "{\"other\":\"" + id + "\"}", std::nullopt},
      {"control characters make an invalid header", "{\"session_id\":\"a\\r\\nX-Injected: 1\"}", std::nullopt},
      {"NUL makes an invalid header", "{\"session_id\":\"a\\u0000b\"}", std::nullopt},
      // The whole file is read: a NUL ends nothing.
      {"NUL and text after the object", "{\"session_id\":\"" + id + "\"}" + std::string("\0junk", 5), std::nullopt},
      {"NUL after the object", "{\"session_id\":\"" + id + "\"}" + std::string(1, '\0'), std::nullopt},
      {"larger than any session file", "{\"session_id\":\"" + id + "\",\"pad\":\"" + std::string(70000, 'p') + "\"}",
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_session_file(row.file);
    service_.clear_requests();
    Runner runner(options());
    const json user = runner.call("get_me")["ok"];
    const auto queries = service_.requests_to(FakeService::USER_PATH);
    if (row.cookie) {
      ASSERT_EQ(queries.size(), 1u);
      EXPECT_EQ(queries[0].header("Cookie"), *row.cookie);
      EXPECT_EQ(user.is_null(), *row.cookie != "session_id=" + id);
    } else {
      EXPECT_TRUE(user.is_null());
      EXPECT_TRUE(service_.requests().empty());
    }
    EXPECT_EQ(runner.finish(), 0);
  }
  fs::remove(session_file());
  Runner runner(options());
  EXPECT_TRUE(runner.call("get_me")["ok"].is_null());
  EXPECT_EQ(runner.call("sign_out")["err"], "No such file or directory");
  EXPECT_TRUE(service_.requests().empty());
  fs::create_directory(session_file());
  EXPECT_EQ(runner.call("sign_out")["err"], "Is a directory");
  EXPECT_EQ(runner.finish(), 0);
}

// Only a regular file is read, a link at the name followed; a sign-out removes the link itself, and
// a sign-in puts its own file there (mode 0600) in place of whatever stood at it: a link is
// replaced, never written through.
TEST_F(AccountTest, SessionFileIsReadThroughALinkButWrittenOnlyAtItsName) {
  const fs::path elsewhere = scratch_ / "elsewhere.json";
  const std::string clear = "{\"session_id\":\"" + service_.session_id() + "\"}";
  struct Row {
    std::string name;
    std::function<void()> make;
    std::string sign_out_error;
    bool signed_in_through_link = false;
  };
  const std::vector<Row> rows{
      {"a link to a session file", [&] { std::ofstream(elsewhere) << clear; fs::create_symlink(elsewhere, session_file()); },
       "", true},
      {"a dangling link", [&] { fs::create_symlink(elsewhere, session_file()); }, "No such file or directory"},
      {"a pipe without a writer", [&] { ASSERT_EQ(::mkfifo(session_file().c_str(), 0600), 0); }, "Not a regular file"},
      {"a file anyone may read", [&] {
         write_session_file(clear);
         fs::permissions(session_file(), fs::perms(0644));
       }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(session_file());
    fs::remove(elsewhere);
    fs::create_directories(runner_data_dir(scratch_));
    row.make();
    const std::string elsewhere_before = fs::exists(elsewhere) ? read_bytes(elsewhere) : "-";
    service_.clear_requests();
    Runner runner(options());
    if (row.signed_in_through_link) {
      EXPECT_EQ(runner.call("get_me", json::object(), 10s)["ok"]["email"], "demo.user@example.com");
      EXPECT_EQ(runner.call("sign_out", json::object(), 10s)["ok"], nullptr);
      EXPECT_FALSE(fs::exists(fs::symlink_status(session_file()))) << "the link stays";
      EXPECT_EQ(read_bytes(elsewhere), clear) << "removed or changed through the link";
    }
    if (!row.sign_out_error.empty()) {
      EXPECT_TRUE(runner.call("get_me", json::object(), 10s)["ok"].is_null());
      EXPECT_EQ(runner.call("sign_out", json::object(), 10s)["err"], row.sign_out_error);
      EXPECT_TRUE(service_.requests().empty());
    }
    sign_in_through_callback(runner, "?code=" + service_.code());
    ASSERT_TRUE(wait_until([&] { return !runner.events().empty(); }));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(session_file())));
    EXPECT_EQ(fs::status(session_file()).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::exists(elsewhere) ? read_bytes(elsewhere) : "-", elsewhere_before) << "written through the link";
    EXPECT_EQ(runner.call("get_me")["ok"]["email"], "demo.user@example.com");
    EXPECT_EQ(runner.finish(), 0);
  }
}

TEST_F(AccountTest, UserQueryAnswers) {
  write_session_file("{\"session_id\":\"" + service_.session_id() + "\"}");
  const std::string user = R"({"uniqueId":"u","email":"e@x","stripeCustomerId":"c","createdAt":"1","updatedAt":"2"})";
  const json expected = {{"createdAt", "1"}, {"email", "e@x"}, {"stripeCustomerId", "c"}, {"uniqueId", "u"}, {"updatedAt", "2"}};
  struct Row {
    std::string name;
    HttpResponse answer;
    json result;
  };
  const std::vector<Row> rows{
      {"500 with a user", {.status = 500, .body = user}, expected},
      {"keys in another order, further keys",
       {.body = R"({"updatedAt":"2","extra":{"a":[1]},"createdAt":"1","uniqueId":"u","stripeCustomerId":"c","email":"e@x","n":null})"},
       expected},
      {"five-element array", {.body = R"(["u","e@x","c","1","2"])"}, expected},
      {"401 with an error object", {.status = 401, .body = R"({"error":"unauthorized"})"}, nullptr},
      {"302 to a sign-in page", {.status = 302, .headers = {{"Location", "/api/user/me/followed"}}, .body = user}, expected},
      {"field null", {.body = R"({"uniqueId":"u","email":"e@x","stripeCustomerId":null,"createdAt":"1","updatedAt":"2"})"}, nullptr},
      {"field missing", {.body = R"({"uniqueId":"u","email":"e@x","stripeCustomerId":"c","createdAt":"1"})"}, nullptr},
      {"field repeated", {.body = R"({"uniqueId":"u","email":"e@x","stripeCustomerId":"c","createdAt":"1","updatedAt":"2","email":"f"})"}, nullptr},
      {"body cut short", {.body = user, .cut_after = 10}, nullptr},
      {"empty body", {.status = 204}, nullptr},
      {"NUL and text after the user", {.body = user + std::string("\0{\"junk\":1}", 12)}, nullptr},
      {"skipped members out of any range",
       {.body = R"({"n":1e400,"uniqueId":"u","email":"e@x","m":[-1e999],"stripeCustomerId":"c","createdAt":"1","updatedAt":"2"})"},
       expected},
      // Ended once past the cap, long before the time-out: an endless answer never grows the
      // process.
      {"endless body", {.body = user, .endless_body = true}, nullptr},
  };
  Runner runner(options());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service_.answer(std::string(FakeService::USER_PATH), row.answer);
    const json reply = runner.call("get_me", json::object(), 10s);
    EXPECT_EQ(reply.value("ok", json("no answer")), row.result) << reply;
  }
  // A redirect answer is the answer: its body was read, its Location never requested.
  EXPECT_TRUE(service_.requests_to("/api/user/me/followed").empty());
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(AccountTest, HttpsServiceIsTrustedOnlyThroughTheConfiguredBundle) {
  const auto tls = make_test_certificate(scratch_.path().string());
  FakeService secure(tls);
  write_session_file("{\"session_id\":\"" + secure.session_id() + "\"}");
  auto with_bundle = options();
  with_bundle.args = secure.runner_args();
  with_bundle.env["SSL_CERT_FILE"] = tls.cert_pem_path;
  Runner trusting(with_bundle);
  EXPECT_EQ(trusting.call("get_me")["ok"]["email"], "demo.user@example.com");
  EXPECT_EQ(trusting.finish(), 0);

  auto without_bundle = options();
  without_bundle.args = secure.runner_args();
  Runner doubting(without_bundle);
  EXPECT_TRUE(doubting.call("get_me")["ok"].is_null());
  EXPECT_EQ(doubting.finish(), 0);
  EXPECT_EQ(secure.requests_to(FakeService::USER_PATH).size(), 1u);
}

TEST_F(AccountTest, SignOutDeletesTheSessionOnlyAfterAnAnswer) {
  Runner runner(options());
  sign_in_through_callback(runner, "?code=" + service_.code());
  ASSERT_TRUE(wait_until([&] { return fs::exists(session_file()); }));

  service_.answer(std::string(FakeService::SIGN_OUT_PATH), HttpResponse{.status = 500, .body = "down"});
  EXPECT_EQ(runner.call("sign_out")["ok"], nullptr);
  EXPECT_FALSE(fs::exists(session_file()));
  const auto requests = service_.requests_to(FakeService::SIGN_OUT_PATH);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Cookie"), "session_id=" + service_.session_id());
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("Content-Type"), "");
  EXPECT_TRUE(runner.call("get_me")["ok"].is_null());
  EXPECT_EQ(runner.finish(), 0);

  // A service that cannot be reached, or never answers: rejected in bounded time, the file stays.
  write_session_file("{\"session_id\":\"s\"}");
  service_.answer(std::string(FakeService::SIGN_OUT_PATH), HttpResponse{.never_answer = true});
  service_.answer(std::string(FakeService::USER_PATH), HttpResponse{.never_answer = true});
  auto slow = options();
  slow.args.insert(slow.args.end(), {"--service-timeout-ms", "500"});
  Runner silent(slow);
  EXPECT_TRUE(silent.call("sign_out", json::object(), 20s)["err"].is_string());
  EXPECT_TRUE(silent.call("get_me", json::object(), 20s)["ok"].is_null());
  EXPECT_TRUE(fs::exists(session_file()));
  EXPECT_EQ(silent.finish(), 0);

  std::string gone_base;
  {
    FakeService gone;
    gone_base = gone.base_url();
  }
  auto unreachable = options();
  unreachable.args = {"--service-base", gone_base, "--callback-url", service_.callback_url()};
  Runner refused(unreachable);
  const json answer = refused.call("sign_out");
  ASSERT_TRUE(answer["err"].is_string());
  EXPECT_NE(answer["err"].get<std::string>().find("127.0.0.1"), std::string::npos) << answer;
  EXPECT_TRUE(fs::exists(session_file()));
  EXPECT_EQ(refused.finish(), 0);

  // A session id with CR LF cannot go into a header: rejected, nothing sent, the file stays.
  write_session_file("{\"session_id\":\"a\\r\\nX: 1\"}");
  service_.restore(std::string(FakeService::SIGN_OUT_PATH));
  service_.clear_requests();
  Runner injected(options());
  EXPECT_EQ(injected.call("sign_out")["err"], "invalid HTTP header value");
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(fs::exists(session_file()));
  EXPECT_EQ(injected.finish(), 0);
}

}  // namespace
}  // namespace vl::test
