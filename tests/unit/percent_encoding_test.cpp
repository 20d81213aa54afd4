#include "utils/percent_encoding.h"

#include <gtest/gtest.h>

#include "auth/form_urlencoded.h"

namespace vl {
namespace {

TEST(PercentEncodingTest, EncodesAllButUnreservedWithUpperCaseDigits) {
  struct Case {
    std::string text, value, path;  // the text as a query value and as a path
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a&b=c#d+e f?%", "a%26b%3Dc%23d%2Be%20f%3F%25", "a%26b%3Dc%23d%2Be%20f%3F%25"},
      {std::string("\xC3\xA9\x00\xFF", 4), "%C3%A9%00%FF", "%C3%A9%00%FF"},
      {"applications/qx/1.0/app/", "applications%2Fqx%2F1.0%2Fapp%2F", "applications/qx/1.0/app/"},
      {"/a//b/", "%2Fa%2F%2Fb%2F", "/a//b/"},
      {"v/../x/./y", "v%2F..%2Fx%2F.%2Fy", "v/../x/./y"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.value) << c.text;
    EXPECT_EQ(percent_encode_path(c.text), c.path) << c.text;
  }
}

TEST(PercentEncodingTest, LongTextsAreEncodedWhole) {
  // More than libcurl escapes in one call: 27 MB of escapes.
  const std::string text = std::string(9'000'000, ' ') + "a/";
  const std::string encoded = percent_encode(text);
  ASSERT_EQ(encoded.size(), 27'000'004u);
  EXPECT_EQ(encoded.substr(0, 6), "%20%20");
  EXPECT_EQ(encoded.substr(encoded.size() - 7), "%20a%2F");
  EXPECT_EQ(percent_encode_path(text).substr(27'000'000), "a/");
}

TEST(PercentEncodingTest, WhatTheServiceDecodesIsWhatWentIn) {
  const std::string code = "4/0A&x=y#z+ w%";
  EXPECT_EQ(parse_form_urlencoded("code=" + percent_encode(code)), (FormPairs{{"code", code}}));
  EXPECT_EQ(percent_decode(percent_encode(std::string("\x00\xFF/%", 4))), std::string("\x00\xFF/%", 4));
}

TEST(PercentEncodingTest, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string text, decoded;
  } cases[] = {
      {"%2Fassets%2findex.js", "/assets/index.js"},
      {"%zz%4%", "%zz%4%"},
      {"%%41", "%A"},
      {"a%00b", std::string("a\0b", 3)},
      {"100%", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

// Texts longer than a megabyte are decoded in pieces: an escape across a piece's end still counts,
// wherever it falls.
TEST(PercentEncodingTest, DecodesEscapesAcrossPiecesOfALongText) {
  for (std::size_t lead = (1 << 20) - 4; lead <= (1 << 20) + 1; ++lead) {
    const std::string padding(lead, 'a');
    EXPECT_EQ(percent_decode(padding + "%%41%4%2fz"), padding + "%A%4/z") << lead;
  }
}

}  // namespace
}  // namespace vl
