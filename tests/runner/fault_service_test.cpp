// The web service down (the port refuses) or never answering, behind a proxy in front of the fake
// service; every request verifies its peer; a hostile service's endless answers end at once.
#include "runner/fault_matrix.h"

namespace vl::test {
namespace {

// Runs ten cases: five operations, each with the service down and then silent. Every case gets a
// fresh scratch folder, a new proxy and a new runner that reaches the fake service only through
// that proxy. The fault is then struck at the proxy, not at the service. Each case checks that the
// operation ends within ten seconds, and that the same runner succeeds once the proxy forwards
// again.
TEST_F(ServiceFaultTest, EveryOperationEndsInBoundedTimeAndTheNextOneWorks) {
  enum class Fault { down, silent };
  enum class Operation { install, launch, sign_in, get_me, sign_out };
  const std::map<Operation, std::string> names{{Operation::install, "install"},
                                               {Operation::launch, "launch"},
                                               {Operation::sign_in, "sign-in completion"},
                                               {Operation::get_me, "get_me"},
                                               {Operation::sign_out, "sign-out"}};
  for (const auto operation : {Operation::install, Operation::launch, Operation::sign_in, Operation::get_me,
                               Operation::sign_out}) {
    for (const auto fault : {Fault::down, Fault::silent}) {
      // Labels every expectation and observation, e.g. "get_me, service silent".
      const std::string where = names.at(operation) + (fault == Fault::down ? ", service down" : ", service silent");
      fresh_scratch();
      service.clear_requests();
      // A new proxy per case, so a kill or freeze from one case never carries into the next. It
      // forwards to the fake service's own port.
      TcpProxy proxy(port_of(service.base_url()));
      auto runner = start_through(proxy);
      if (operation == Operation::launch) {
        // Launch needs an installed application. It is installed here while the proxy still
        // forwards, so this install's usage log is not caught by the fault.
        ASSERT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s).value("ok", json("failed")), nullptr);
      }
      // These two operations act on a stored session, so one is written before the fault is
      // struck.
      if (operation == Operation::get_me || operation == Operation::sign_out) write_clear_session();
      // Snapshot of everything outside the data folder, compared at the end of the case to show
      // the runner changed nothing there.
      const auto before = outside_data_folder(scratch());
      // kill makes the port refuse connections; freeze keeps connections open but never answers.
      // revive and thaw below undo each one.
      fault == Fault::down ? proxy.kill() : proxy.freeze();

      // The operation under the fault.
      const auto started = std::chrono::steady_clock::now();
      switch (operation) {
        case Operation::install:
        case Operation::launch: {
          const auto reply = runner->call(operation == Operation::install ? "install_application" : "launch_application",
                                          {{"appId", APP_ID}}, 30s);
          // Install and launch still answer ok under the fault. The lost usage log shows up only
          // as exactly one failed report line.
          EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << where << ": " << reply.dump();
          EXPECT_EQ(failed_report_lines(*runner).size(), 1u) << where;
          // The empty check keeps the indexing from failing when the count expectation above has
          // already failed.
          observed(where, reply.dump() + "; " + (failed_report_lines(*runner).empty() ? "" : failed_report_lines(*runner)[0]));
          break;
        }
        case Operation::sign_in: {
          ASSERT_EQ(runner->call("sign_in")["ok"], nullptr) << where;
          // The callback URL goes through the proxy's endpoint, so the launcher's code exchange
          // meets the fault.
          runner->answer(runner->send({{"navigate", {{"window", "auth"}, {"url", proxy.endpoint() + "/auth-callback?code=" + service.code()}}}}));
          // The exchange is detached: it has ended once the launcher has let go of its connection
          // (a refused one has none), after at most the time-out.
          if (fault == Fault::silent) EXPECT_TRUE(wait_until([&] { return proxy.open_connections() > 0; }, 5s)) << where;
          EXPECT_TRUE(wait_until([&] { return proxy.open_connections() == 0; }, 10s)) << where;
          // A failed exchange raises no event and writes no session file.
          EXPECT_TRUE(runner->events().empty()) << where;
          EXPECT_FALSE(fs::exists(data_dir() / "session.json")) << where;
          break;
        }
        case Operation::get_me: {
          const auto reply = runner->call("get_me", json::object(), 30s);
          observed(where, reply.dump());
          // Under the fault, get_me answers ok with null rather than an error.
          EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_null()) << where << ": " << reply.dump();
          break;
        }
        case Operation::sign_out: {
          const auto reply = runner->call("sign_out", json::object(), 30s);
          observed(where, reply.dump());
          // Sign-out reports the failure as an err string and keeps the session file, so the next
          // sign-out can try again.
          EXPECT_TRUE(reply.contains("err") && reply["err"].is_string()) << where << ": " << reply.dump();
          EXPECT_TRUE(fs::exists(data_dir() / "session.json")) << where;
          break;
        }
      }
      // Measured from just before the call, so the setup steps above are not counted.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << where;
      observed(where + ", took", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()) + " ms");
      expect_installed_means_intact(*runner, app_dir(), where);

      // The service is back: the same operation works in the same runner.
      fault == Fault::down ? proxy.revive() : proxy.thaw();
      // Cleared so that the usage-log count below counts only the retry's log.
      service.clear_requests();
      switch (operation) {
        case Operation::install:
          // An installed application must be uninstalled before it can be installed again. The
          // case then falls through to rerun install, or reruns launch.
          ASSERT_EQ(runner->call("uninstall_application", {{"appId", APP_ID}})["ok"], nullptr) << where;
          [[fallthrough]];
        case Operation::launch: {
          const auto reply = runner->call(operation == Operation::install ? "install_application" : "launch_application",
                                          {{"appId", APP_ID}}, 30s);
          EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << where;
          // The retry's usage log went through, so no second failed report appears.
          EXPECT_EQ(failed_report_lines(*runner).size(), 1u) << where << ": no second failed report";
          EXPECT_EQ(service.usage_logs().size(), 1u) << where;
          break;
        }
        case Operation::sign_in: {
          ASSERT_EQ(runner->call("sign_in")["ok"], nullptr) << where;
          runner->answer(runner->send({{"navigate", {{"window", "auth"}, {"url", proxy.endpoint() + "/auth-callback?code=" + service.code()}}}}));
          // The exchange is detached, so wait for the runner to show it is signed in before asking
          // for the user.
          EXPECT_TRUE(wait_until([&] { return signed_in(*runner); })) << where;
          EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com") << where;
          break;
        }
        case Operation::get_me:
          EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com") << where;
          break;
        case Operation::sign_out:
          EXPECT_EQ(runner->call("sign_out").value("ok", json("failed")), nullptr) << where;
          // A successful sign-out removes the session file.
          EXPECT_FALSE(fs::exists(data_dir() / "session.json")) << where;
          break;
      }
      expect_installed_means_intact(*runner, app_dir(), where + ", service back");
      EXPECT_EQ(runner->finish(), 0) << where;
      auto after = outside_data_folder(scratch());
      // Nothing outside the data folder differs from the snapshot taken before the fault.
      EXPECT_EQ(after, before) << where;
    }
  }
}

// Every request verifies its peer: with a certificate the system does not trust, nothing reaches
// the object store or the web service, and each operation fails as its own failure rules say;
// with the certificate named by SSL_CERT_FILE, the same operations work.
TEST_F(ServiceFaultTest, EveryRequestVerifiesTls) {
  // One certificate in the scratch folder serves both secure fakes. Only runners given
  // SSL_CERT_FILE trust it.
  const auto tls = make_test_certificate(scratch().path().string());
  FakeS3 secure_s3(tls);
  FakeService secure_service(tls);
  // Publishes the application only to the secure store. The third block installs from it.
  publish([&](const std::string& key, const std::string& bytes) { secure_s3.put_object(key, bytes); }, "Demo", version);
  // Builds a runner against the given store endpoint and the secure service. `trusting` decides
  // whether SSL_CERT_FILE names the test certificate. The service time-out is cut to 3000 ms, and
  // the runner waits for the store before it is returned.
  auto runner_with = [&](const std::string& s3_endpoint, bool trusting) {
    auto options = standard_runner_options(scratch());
    options.env["AWS_ENDPOINT_URL_S3"] = s3_endpoint;
    for (const auto& [name, value] : keyring_->runner_env()) options.env[name] = value;
    if (trusting) options.env["SSL_CERT_FILE"] = tls.cert_pem_path;
    options.args = secure_service.runner_args();
    options.args.insert(options.args.end(), {"--service-timeout-ms", "3000"});
    auto runner = std::make_unique<Runner>(options);
    runner->wait_s3();
    return runner;
  };
  const auto sign_in = [&](Runner& runner) {
    EXPECT_EQ(runner.call("sign_in")["ok"], nullptr);
    runner.answer(runner.send({{"navigate", {{"window", "auth"}, {"url", secure_service.callback_url() + "?code=" + secure_service.code()}}}}));
  };

  {  // Both peers untrusted: nothing is sent.
    auto runner = runner_with(secure_s3.endpoint(), false);
    // An untrusted store makes the catalogue and install fail. The update check answers false
    // instead of an error.
    EXPECT_EQ(runner->call("get_available_applications", json::object())["err"], "dispatch failure");
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}})["err"], "Failed to get application meta: dispatch failure");
    EXPECT_EQ(runner->call("update_available", {{"appId", APP_ID}})["ok"], false);
    sign_in(*runner);
    // Waits until the detached sign-in completion has ended, so the session-file check below
    // cannot run ahead of it.
    runner->wait_idle();  // the sign-in completion has ended
    EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
    EXPECT_FALSE(signed_in(*runner));
    fs::create_directories(data_dir());
    // The failed sign-in cannot store a session, so one is written by hand with the secure
    // service's session id. This gives get_me and sign-out something to act on.
    std::ofstream(data_dir() / "session.json") << json{{"session_id", secure_service.session_id()}}.dump();
    EXPECT_TRUE(runner->call("get_me")["ok"].is_null());
    const auto signed_out = runner->call("sign_out");
    observed("sign-out, untrusted", signed_out.dump());
    ASSERT_TRUE(signed_out["err"].is_string()) << signed_out.dump();
    // The sign-out error names the certificate, and the session file is kept.
    EXPECT_NE(signed_out["err"].get<std::string>().find("certificate"), std::string::npos) << signed_out.dump();
    EXPECT_TRUE(fs::exists(data_dir() / "session.json"));
    EXPECT_EQ(runner->finish(), 0);
    // Neither request log has an entry: no connection got as far as a request.
    EXPECT_TRUE(secure_s3.requests().empty());
    EXPECT_TRUE(secure_service.requests().empty());
  }
  {  // The object store trusted over plain HTTP, the usage log's service untrusted.
    // The fixture's plain-HTTP store needs no certificate, so install and launch succeed. Their
    // two usage logs both fail on the untrusted service.
    auto runner = runner_with(s3.endpoint(), false);
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}})["ok"], nullptr);
    EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}})["ok"], nullptr);
    const auto lines = failed_report_lines(*runner);
    ASSERT_EQ(lines.size(), 2u);
    observed("usage log, untrusted", lines[0]);
    for (const auto& line : lines) EXPECT_NE(line.find("certificate"), std::string::npos) << line;
    EXPECT_EQ(runner->finish(), 0);
    EXPECT_TRUE(secure_service.requests().empty());
  }
  {  // Both trusted through SSL_CERT_FILE: everything works.
    // Clears the install and the hand-written session from the blocks above, so this runner starts
    // from nothing.
    fs::remove_all(data_dir());
    auto runner = runner_with(secure_s3.endpoint(), true);
    EXPECT_EQ(runner->call("get_available_applications", json::object())["ok"].size(), 1u);
    EXPECT_EQ(runner->call("install_application", {{"appId", APP_ID}})["ok"], nullptr);
    sign_in(*runner);
    EXPECT_TRUE(wait_until([&] { return signed_in(*runner); }));
    EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com");
    EXPECT_EQ(runner->call("sign_out")["ok"], nullptr);
    // Both peers are trusted, so there are no failed reports. The one usage log comes from the
    // single install.
    EXPECT_TRUE(failed_report_lines(*runner).empty());
    EXPECT_EQ(runner->finish(), 0);
    EXPECT_EQ(secure_service.usage_logs().size(), 1u);
  }
}

// A hostile service: every answer an endless body (a terabyte stated, the connection kept open,
// bytes as fast as loopback carries them). The service's time-out is two minutes, so only the
// launcher's own limits can end a request in time: a body it reads ends at its cap, one it does
// not read is never received, and what curl drains from a redirect it follows counts against the
// client's limit. The runner's peak memory is kept in the report.
TEST_F(ServiceFaultTest, HostileEndlessAnswersEndAtOnceAndTheNextOperationWorks) {
  // The body each endless user answer repeats.
  const std::string user_text = R"({"uniqueId":"u","email":"e@x","stripeCustomerId":"c","createdAt":"1","updatedAt":"2"})";
  struct Row {
    std::string what;
    std::string path;
    HttpResponse answer;
  };
  // Each row names the path whose answer turns hostile, and the answer that the fake service then
  // gives there.
  const std::vector<Row> rows{
      {"get_me, endless user answer", std::string(FakeService::USER_PATH), {.body = user_text, .endless_body = true}},
      {"sign-in completion, endless exchange answer", std::string(FakeService::EXCHANGE_PATH),
       {.status = 302, .headers = {{"Location", "/x"}, {"Set-Cookie", "session_id=hostile"}}, .endless_body = true}},
      {"sign-out, endless answer", std::string(FakeService::SIGN_OUT_PATH), {.endless_body = true}},
      {"install, endless usage answer", std::string(FakeService::USAGE_PATH), {.endless_body = true}},
      {"launch, usage answer redirected with an endless body", std::string(FakeService::USAGE_PATH),
       {.status = 307, .headers = {{"Location", "/elsewhere"}}, .endless_body = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fresh_scratch();
    // Puts the path back to its normal answer before setup. Setup's own requests, such as the
    // launch row's install, must not meet the hostile answer.
    service.restore(row.path);
    service.clear_requests();
    // 120'000 ms is the two-minute service time-out. Only the launcher's own limits can end these
    // requests within the ten-second bound.
    auto runner = start(s3.endpoint(), keyring_->runner_env(), 120'000);
    const bool usage = row.path == FakeService::USAGE_PATH;
    const bool launch = row.what.starts_with("launch");
    // Launch rows install first. Install rows and the exchange row need no setup. The get_me and
    // sign-out rows need a stored session.
    if (launch || row.what.starts_with("install")) {
      if (launch) ASSERT_EQ(runner->call("install_application", {{"appId", APP_ID}}, 60s)["ok"], nullptr);
    } else if (row.path != FakeService::EXCHANGE_PATH) {
      write_clear_session();
    }
    // Set only after setup, so only the operation under test meets the hostile answer.
    service.answer(row.path, row.answer);

    const auto started = std::chrono::steady_clock::now();
    std::string outcome;
    if (row.path == FakeService::USER_PATH) {
      const auto reply = runner->call("get_me", json::object(), 10s);
      EXPECT_TRUE(reply.contains("ok") && reply["ok"].is_null()) << reply.dump();
      outcome = reply.dump();
    } else if (row.path == FakeService::EXCHANGE_PATH) {
      ASSERT_EQ(runner->call("sign_in")["ok"], nullptr);
      runner->answer(runner->send({{"navigate", {{"window", "auth"}, {"url", service.callback_url() + "?code=c"}}}}));
      // The exchange answer carries the session cookie in its headers. Sign-in is expected to
      // succeed and store its session file even though the body never ends.
      EXPECT_TRUE(wait_until([&] { return signed_in(*runner); }, 10s));
      EXPECT_TRUE(fs::is_regular_file(data_dir() / "session.json"));
      outcome = signed_in(*runner) ? "signed in" : "not signed in";
    } else if (row.path == FakeService::SIGN_OUT_PATH) {
      const auto reply = runner->call("sign_out", json::object(), 10s);
      // Sign-out still succeeds and removes the session file while the answer's body never ends.
      EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << reply.dump();
      EXPECT_FALSE(fs::exists(data_dir() / "session.json"));
      outcome = reply.dump();
    } else {
      const auto reply = runner->call(launch ? "launch_application" : "install_application", {{"appId", APP_ID}}, 30s);
      EXPECT_EQ(reply.value("ok", json("failed")), nullptr) << reply.dump();
      const auto lines = failed_report_lines(*runner);
      // An endless usage answer is not read, so install reports nothing. The launch row's 307 is
      // followed, and the body drained from it reaches the 1048576-byte limit, giving one failed
      // report.
      EXPECT_EQ(lines, launch ? std::vector<std::string>{"Failed to send launch log: response body is larger than 1048576 bytes"}
                              : std::vector<std::string>{});
      outcome = reply.dump() + (lines.empty() ? "" : "; " + lines[0]);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(took, 10s);
    // Peak resident size goes into the report with the outcome and the time taken.
    observed(row.what, outcome + "; " + std::to_string(took.count()) + " ms; peak RSS " + peak_resident_size(*runner));

    // The service sound again: the same operation works in the same runner.
    service.restore(row.path);
    if (row.path == FakeService::USER_PATH) {
      EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com");
    } else if (row.path == FakeService::EXCHANGE_PATH) {
      ASSERT_EQ(runner->call("sign_in")["ok"], nullptr);
      runner->answer(runner->send({{"navigate", {{"window", "auth"}, {"url", service.callback_url() + "?code=" + service.code()}}}}));
      // Waits until the runner has raised two events in all, counting any from the hostile round.
      EXPECT_TRUE(wait_until([&] { return runner->events().size() == 2; }));
      EXPECT_EQ(runner->call("get_me")["ok"]["email"], "demo.user@example.com");
    } else if (row.path == FakeService::SIGN_OUT_PATH) {
      // The hostile round's sign-out removed the session, so a new one is written.
      write_clear_session();
      EXPECT_EQ(runner->call("sign_out")["ok"], nullptr);
    } else if (usage) {
      // Cleared so that only this launch's usage log is counted. The install row's install left
      // the application installed, so launch works here.
      service.clear_requests();
      EXPECT_EQ(runner->call("launch_application", {{"appId", APP_ID}}, 30s)["ok"], nullptr);
      EXPECT_EQ(service.usage_logs().size(), 1u);
    }
    EXPECT_EQ(runner->finish(), 0);
  }
}

}  // namespace
}  // namespace vl::test
