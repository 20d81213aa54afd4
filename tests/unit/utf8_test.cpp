#include "utils/utf8.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(Utf8Test, EncodesEveryLengthAtItsBoundaries) {
  struct Case {
    char32_t code_point;
    std::string bytes;
  } cases[] = {
      {0x00, std::string("\0", 1)}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},      {0xFFFD, "\xEF\xBF\xBD"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.code_point);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<unsigned>(c.code_point);
    EXPECT_TRUE(is_valid_utf8(c.bytes));
  }
}

TEST(Utf8Test, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, repaired;
  } cases[] = {
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xE2\x82" "a", r + "a"},          // a truncated sequence is one fault
      {"\xC0\xAF", r + r},                // overlong
      {"\xED\xA0\x80", r + r + r},        // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF", r},
      {"\xF0\x9F\x98", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_with_replacement(c.bytes), c.repaired);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.repaired);
  }
}

}  // namespace
}  // namespace vl
