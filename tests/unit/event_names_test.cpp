// The page subscribes to the install-progress event by a name of its own (ui/src/records.ts); a
// change on one side alone would leave every progress dialog without bars.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "lib/install_progress.h"

namespace vl {
namespace {

TEST(EventNamesTest, ThePageListensToTheProgressEventTheLauncherEmits) {
  std::ifstream in(std::string(TESTS_SOURCE_DIR) + "/../ui/src/records.ts");
  ASSERT_TRUE(in) << "ui/src/records.ts not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::smatch found;
  ASSERT_TRUE(std::regex_search(source, found, std::regex(R"(export const INSTALL_PROGRESS_EVENT = '([^']*)';)")))
      << "ui/src/records.ts no longer defines INSTALL_PROGRESS_EVENT";
  EXPECT_EQ(found[1].str(), std::string(commands::INSTALL_PROGRESS_EVENT));
}

}  // namespace
}  // namespace vl
