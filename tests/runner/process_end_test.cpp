// The end of the process: once the shell's loop returns, the launcher ends cleanly even while
// detached tasks (the object-store set-up, commands without a window to answer) still run.
#include <gtest/gtest.h>

#include "support/runner_client.h"

namespace vl::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The object-store set-up is still initialising TLS when the input ends at once; exit handlers
// that tear the TLS library down under it crashed the process now and then.
TEST(ProcessEndTest, EndingRightAfterStartUpNeverCrashes) {
  constexpr int ROUNDS = 60;
  int crashed = 0;
  std::string last_stderr;
  for (int round = 0; round < ROUNDS; ++round) {
    ScratchDir scratch;
    Runner runner(standard_runner_options(scratch));
    runner.send({{"cmd", "get_me"}, {"args", json::object()}, {"window", "auth"}});
    if (const int status = runner.finish(20s); status != 0) {
      ++crashed;
      last_stderr = runner.stderr_text();
    }
  }
  EXPECT_EQ(crashed, 0) << "of " << ROUNDS << " runs; last stderr:\n" << last_stderr;
}

}  // namespace
}  // namespace vl::test
