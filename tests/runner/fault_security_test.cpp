#include "runner/fault_matrix.h"

namespace vl::test {
namespace {

// Security: hostile ids, display names and keys never write or remove outside the application
// folder; the session id never appears in the clear on disk, in output or in process arguments.

class SecurityTest : public ServiceFaultTest {};

// Every file and folder below the scratch folder (the data folder included) with its contents.
std::map<std::string, std::string> everything_below(const fs::path& root, const fs::path& except = {}) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!except.empty() && it->path() == except) {
      it.disable_recursion_pending();
      continue;
    }
    seen[fs::relative(it->path(), root).string()] = it->is_regular_file() ? read_file(it->path()) : "folder";
  }
  return seen;
}

TEST_F(SecurityTest, HostileApplicationIdsTouchNothing) {
  auto runner = start(s3.endpoint());
  fs::create_directories(data_dir() / "applications" / "other.app");
  std::ofstream(data_dir() / "victim.txt") << "data folder";
  std::ofstream(data_dir() / "applications" / "meta.json") << "{}";
  std::ofstream(scratch() / "outside.txt") << "outside";
  const auto before = everything_below(scratch().path());

  const std::vector<std::string> ids{"", ".", "..", "../victim.txt", "applications/..", "a/b", "..\\..", "c:x", "/",
                                     "/etc", std::string("x\0/..", 5), std::string("victim.txt\0x", 12), "..\\victim.txt"};
  for (const auto& id : ids) {
    const json args{{"appId", id}};
    EXPECT_EQ(runner->call("is_installed", args)["ok"], false) << json(id);
    EXPECT_TRUE(runner->call("get_application_local_meta", args)["ok"].is_null()) << json(id);
    EXPECT_EQ(runner->call("update_available", args)["ok"], false) << json(id);
    EXPECT_EQ(runner->call("uninstall_application", args)["err"], NOT_INSTALLED) << json(id);
    EXPECT_EQ(runner->call("launch_application", args)["err"], NOT_INSTALLED) << json(id);
    // Their metadata is looked for in the bucket, where there is none.
    EXPECT_EQ(runner->call("install_application", args)["err"], "Failed to get application meta: service error") << json(id);
    EXPECT_EQ(runner->call("update_application", args)["err"], "Failed to get application meta: service error") << json(id);
  }
  EXPECT_EQ(runner->finish(), 0);
  EXPECT_EQ(everything_below(scratch().path()), before);
}

TEST_F(SecurityTest, HostileMetadataAndKeysStayInsideTheApplicationFolder) {
  auto runner = start(s3.endpoint());
  std::ofstream(scratch() / "outside.txt") << "outside";
  // Each row names a version of its own, so that no hostile key of another row is listed.
  const auto meta_with = [&](const std::string& id, const std::string& display_name, const std::string& v) {
    return json{{"id", id},
                {"display_name", display_name},
                {"latest_version", v},
                {"versions",
                 {{{"version", v}, {"files", json::parse(file_entries_json(version.files))}, {"assets", json::array()}}}}}
        .dump();
  };
  struct Row {
    std::string what;
    std::string id;
    std::string display_name;
    std::string key;     // an object below the version's files prefix, written after its prefix
    std::string answer;  // the rejection, or its start
  };
  const std::string NUL_ID("x\0y", 3);        // the system call would see "x"
  const std::string NUL_NAME("Demo\0x", 6);
  const std::vector<Row> rows{
      {"id ..", "..", "Demo", "", NOT_INSTALLED},
      {"id climbing out", "../../outside", "Demo", "", NOT_INSTALLED},
      {"id with a slash", "a/b", "Demo", "", NOT_INSTALLED},
      {"id with a NUL", NUL_ID, "Demo", "", NOT_INSTALLED},
      {"empty id", "", "Demo", "", NOT_INSTALLED},
      {"display name climbing out", APP_ID, "../../evil", "", "Invalid display name: "},
      {"display name with a backslash", APP_ID, "a\\b", "", "Invalid display name: "},
      {"display name with a colon", APP_ID, "c:evil", "", "Invalid display name: "},
      {"display name with a NUL", APP_ID, NUL_NAME, "", "Invalid display name: "},
      {"key climbing out", APP_ID, "Demo", "../../../escaped.bin", "The object key "},
      {"key climbing out with backslashes", APP_ID, "Demo", "..\\..\\escaped.bin", "The object key "},
      {"key that climbs once the prefix is cut", APP_ID, "Demo", ".{prefix}./escaped.bin", "The object key "},
      {"key through a sub-folder", APP_ID, "Demo", "sub/../../../escaped.bin", "The object key "},
      {"absolute key", APP_ID, "Demo", "/tmp/escaped.bin", "The object key "},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const std::string v = "1.0." + std::to_string(i);
    fs::remove_all(app_dir());
    fs::create_directories(data_dir() / "applications");
    // The lock file that an install of the application takes, as after its first install.
    fs::create_directories(data_dir() / ".locks");
    std::ofstream(data_dir() / ".locks" / APP_ID, std::ios::app).flush();
    s3.put_object(META_KEY, meta_with(row.id, row.display_name, v));
    if (!row.key.empty()) {
      std::string key = row.key;
      if (const auto at = key.find("{prefix}"); at != std::string::npos) key.replace(at, 8, files_prefix(v));
      s3.put_object(files_prefix(v) + key, "escaped");
    }
    const auto before = everything_below(scratch().path(), app_dir());

    const auto reply = runner->call("install_application", {{"appId", APP_ID}}, 60s);
    observed(row.what, reply.dump());
    ASSERT_TRUE(reply.contains("err")) << row.what << ": " << reply.dump();
    EXPECT_EQ(reply["err"].get<std::string>().rfind(row.answer, 0), 0u) << row.what << ": " << reply.dump();
    // Outside the application folder nothing changed; inside it nothing escaped either.
    EXPECT_EQ(everything_below(scratch().path(), app_dir()), before) << row.what;
    for (const auto& entry : fs::recursive_directory_iterator(scratch().path()))
      EXPECT_NE(entry.path().filename(), "escaped.bin") << row.what << ": " << entry.path();
    EXPECT_FALSE(fs::exists("/tmp/escaped.bin")) << row.what;
    EXPECT_EQ(runner->call("is_installed", {{"appId", APP_ID}})["ok"], false) << row.what;
  }

  // Sound metadata naming a version whose prefix holds no hostile key: the same runner installs.
  PublishedVersion sound = version;
  sound.version = "2.0.0";
  publish([this](const std::string& key, const std::string& bytes) { s3.put_object(key, bytes); }, "Demo", sound);
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
  expect_installed_means_intact(*runner, app_dir(), "sound again");
  EXPECT_EQ(runner->finish(), 0);
}

// Processes started by this test binary (the runners), as their command lines and environments.
std::vector<std::string> child_process_texts() {
  std::vector<std::string> texts;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent;
    fields >> state >> parent;
    if (parent != me) continue;
    texts.push_back(read_file(entry.path() / "cmdline") + read_file(entry.path() / "environ"));
  }
  return texts;
}

TEST_F(SecurityTest, TheSessionIdNeverAppearsInTheClear) {
  const std::string secret = "SeCrEt-4b1d9e2f-session";
  service.set_session_id(secret);
  auto options = standard_runner_options(scratch());
  options.env["AWS_ENDPOINT_URL_S3"] = s3.endpoint();
  for (const auto& [name, value] : keyring_->runner_env()) options.env[name] = value;
  options.args = service.runner_args();
  options.args.insert(options.args.end(), {"--service-timeout-ms", "1000"});
  auto runner = std::make_unique<Runner>(options);
  runner->wait_s3();
  const auto expect_nowhere = [&](const std::string& when) {
    for (const auto& [path, bytes] : everything_below(scratch().path()))
      EXPECT_EQ(bytes.find(secret), std::string::npos) << when << ": in " << path;
    for (const auto& line : runner->stdout_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << when << ": " << line;
    EXPECT_EQ(runner->stderr_text().find(secret), std::string::npos) << when;
    for (const auto& text : child_process_texts()) EXPECT_EQ(text.find(secret), std::string::npos) << when;
  };

  // Signed in, the user read, an install and a launch reported, and the service silent.
  ASSERT_EQ(runner->call("sign_in")["ok"], nullptr);
  runner->answer(runner->send({{"navigate", {{"window", "auth"}, {"url", service.callback_url() + "?code=" + service.code()}}}}));
  ASSERT_TRUE(wait_until([&] { return signed_in(*runner); }));
  EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com");
  EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s)["ok"], nullptr);
  EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}}, 60s)["ok"], nullptr);
  ASSERT_FALSE(child_process_texts().empty()) << "the runner is not found among this process's children";
  expect_nowhere("signed in");
  service.answer(std::string(FakeService::USER_PATH), HttpResponse{.never_answer = true});
  service.answer(std::string(FakeService::SIGN_OUT_PATH), HttpResponse{.never_answer = true});
  EXPECT_TRUE(runner->call("get_me", json::object(), 20s)["ok"].is_null());
  EXPECT_TRUE(runner->call("sign_out", json::object(), 20s)["err"].is_string());
  expect_nowhere("service silent");
  service.restore(std::string(FakeService::USER_PATH));
  service.restore(std::string(FakeService::SIGN_OUT_PATH));
  EXPECT_EQ(runner->call("sign_out")["ok"], nullptr);
  EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
  EXPECT_EQ(runner->finish(), 0);
  expect_nowhere("signed out");

  // Session files written by hand with the id in the clear, in every shape a hand edit can leave:
  // the failures' texts do not repeat it, and nothing is sent. A row's id is the text that must
  // not show; an id of digits stands for one that a number could carry.
  const std::string digits = "4815162342108";
  struct Damaged {
    std::string text;
    std::string id;
  };
  const std::vector<Damaged> damaged{
      {"{\"session_id\":\"" + secret, secret},
      {"{\"session_id\":\"" + secret + "\",}", secret},
      {"{\"session_id\":\"" + secret + "\"} x", secret},
      {"{\"session_id\":\"" + secret + "\" \"more\":1}", secret},
      {"[\"" + secret + "\"]", secret},
      {"{\"other\":\"" + secret + "\"}", secret},
      {"{\"" + secret + "\":\"x\"}", secret},
      {"{\"session_id\":{\"v\":\"" + secret + "\"}}", secret},
      {"{\"session_id\":[\"" + secret + "\"]}", secret},
      {"\"" + secret + "\"", secret},
      {"\n \"" + secret + "\"\n", secret},
      {"\"" + secret, secret},
      {"{\"session_id\":\"" + secret + "\"}" + std::string("\0junk", 5), secret},
      {"{\"session_id\":\"" + secret + "\"}" + std::string(1, '\0'), secret},
      {"{\"session_id\":\"" + secret + std::string("\0\"}", 3), secret},
      {"{\"session_id\":\"" + secret + "\x01\"}", secret},
      {"{\"session_id\":\"" + secret + "\xFF\"}", secret},
      {"{\"session_id\":" + secret + "}", secret},
      {digits, digits},
      {"{\"session_id\":" + digits + "}", digits},
      {"{\"session_id\":" + digits + "e999}", digits},
      {"{\"session_id\":-" + digits + ".5}", digits},
  };
  for (std::size_t row = 0; row < damaged.size(); ++row) {
    const auto& [text, id] = damaged[row];
    SCOPED_TRACE("damaged file " + std::to_string(row));
    std::ofstream(data_dir() / "session.json", std::ios::binary | std::ios::trunc) << text;
    Runner reader(options);
    EXPECT_TRUE(reader.call("get_me")["ok"].is_null());
    const auto reply = reader.call("sign_out");
    ASSERT_TRUE(reply.contains("err") && reply["err"].is_string()) << reply.dump();
    EXPECT_EQ(reply["err"].get<std::string>().find(id), std::string::npos) << reply.dump();
    EXPECT_EQ(reader.finish(), 0);
    for (const auto& line : reader.stdout_lines()) EXPECT_EQ(line.find(id), std::string::npos) << line;
    EXPECT_EQ(reader.stderr_text().find(id), std::string::npos);
  }
  EXPECT_EQ(service.requests_to(FakeService::SIGN_OUT_PATH).size(), 2u) << "a damaged file was sent";
}

}  // namespace
}  // namespace vl::test
