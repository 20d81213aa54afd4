#include "utils/relative_path.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(RelativePathTest, OnlyPathsBelowTheFolderStayInside) {
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {"qx.exe", true},
      {"lib/core.dll", true},
      {"lib\\core.dll", true},
      {"", true},  // the folder itself
      {"...", true},
      {"a..b/..c", true},
      {"1:x", true},  // no drive: the colon follows a digit
      {"a/C:/b", true},
      {"..", false},
      {"../escape.bin", false},
      {"lib/../../escape.bin", false},
      {"lib\\..\\..\\escape.bin", false},
      {"lib/..", false},
      {"lib\\..\\", false},
      {"/etc/passwd", false},
      {"\\server\\share", false},
      {"C:x", false},
      {"c:\\windows", false},
      {"Z:", false},
      {std::string("a\0/../../x", 10), false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(stays_inside_folder(c.path), c.inside) << c.path;
}

}  // namespace
}  // namespace vl
