// The strict record readers: both shapes, other/repeated/missing keys, the u64 size, whitespace
// and trailing text, with the exact message texts and a few positions.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "app/record_reader.h"
#include "support/runner_client.h"

namespace vl {
namespace {

using test::ScratchDir;

// Reads `text` as "meta.json" through a real file.
Result<ApplicationLocalMeta> read_local_text(const ScratchDir& scratch, const std::string& text) {
  const auto path = scratch / "meta.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return parse_application_local_meta_stream(std::fopen(path.c_str(), "rb"));
}

// The message without its " at line L column C".
std::string without_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A "meta.json" whose `files` holds the given text as its one element.
std::string local_with_file(const std::string& file) {
  return R"({"id":"app","display_name":"App","version":"1.0","files":[)" + file + R"(],"assets":[]})";
}
std::string local_with_size(const std::string& size) {
  return local_with_file(R"({"path":"a.exe","sha256":")" + DIGEST + R"(","size":)" + size + "}");
}

struct ReaderCase {
  const char* name;
  std::string text;
  std::string message;  // empty: reads without error
};

class LocalMetaReaderTest : public ::testing::TestWithParam<ReaderCase> {
 protected:
  ScratchDir scratch;
};

TEST_P(LocalMetaReaderTest, ReadsOrFailsWithTheMessage) {
  const auto& c = GetParam();
  const auto meta = read_local_text(scratch, c.text);
  if (c.message.empty()) {
    EXPECT_TRUE(meta.has_value()) << meta.error().message;
  } else {
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(without_position(meta.error().message), c.message) << meta.error().message;
    EXPECT_NE(meta.error().message.find(" at line "), std::string::npos);
  }
}

const std::string VALID = local_with_size("5");

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalMetaReaderTest,
    ::testing::Values(
        // Whitespace and what may follow the record.
        ReaderCase{"TrailingLineFeed", VALID + "\n", ""},
        ReaderCase{"TrailingCrLfAndBlanks", " \t" + VALID + "\r\n  \t", ""},
        ReaderCase{"ByteOrderMark", "\xEF\xBB\xBF" + VALID, "expected value"},
        ReaderCase{"SecondValue", VALID + VALID, "trailing characters"},
        ReaderCase{"TrailingGarbage", VALID + " x", "trailing characters"},
        ReaderCase{"FormFeedIsNoWhitespace", VALID + "\f", "trailing characters"},
        ReaderCase{"Empty", "", "EOF while parsing a value"},
        // Shapes of the top-level record.
        ReaderCase{"ArrayShape", R"(["app","App","1.0",[],[]])", ""},
        ReaderCase{"TopLevelNull", "null", "invalid type: null, expected struct ApplicationLocalMeta"},
        ReaderCase{"TopLevelString", R"("abc")", R"(invalid type: string "abc", expected struct ApplicationLocalMeta)"},
        ReaderCase{"TopLevelFalse", "false", "invalid type: boolean `false`, expected struct ApplicationLocalMeta"},
        ReaderCase{"ShortArray", R"(["app","App"])", "invalid length 2, expected struct ApplicationLocalMeta with 5 elements"},
        // ApplicationFile in either shape.
        ReaderCase{"FileAsArray", local_with_file(R"(["a.exe",")" + DIGEST + R"(",5])"), ""},
        ReaderCase{"FileArrayOfTwo", local_with_file(R"(["a.exe","x"])"),
                   "invalid length 2, expected struct ApplicationFile with 3 elements"},
        ReaderCase{"FileArrayOfFour", local_with_file(R"(["a.exe","x",5,6])"), "trailing characters"},
        ReaderCase{"FileArrayTrailingComma", local_with_file(R"(["a.exe","x",5,])"), "trailing comma"},
        ReaderCase{"FileArrayCommaAfterTwo", local_with_file(R"(["a.exe","x",])"), "trailing comma"},
        ReaderCase{"FileEmptyArray", local_with_file("[]"), "invalid length 0, expected struct ApplicationFile with 3 elements"},
        ReaderCase{"FileAsNumber", local_with_file("5"), "invalid type: integer `5`, expected struct ApplicationFile"},
        ReaderCase{"FileAsFloat", local_with_file("1.5"), "invalid type: floating point `1.5`, expected struct ApplicationFile"},
        ReaderCase{"FileAsString", local_with_file(R"("a")"), R"(invalid type: string "a", expected struct ApplicationFile)"},
        ReaderCase{"FileAsNull", local_with_file("null"), "invalid type: null, expected struct ApplicationFile"},
        // Missing, repeated and other keys.
        ReaderCase{"EmptyFileObject", local_with_file("{}"), "missing field `path`"},
        ReaderCase{"NoSha256", local_with_file(R"({"path":"a","size":1})"), "missing field `sha256`"},
        ReaderCase{"KeyInOtherCase", R"({"ID":"app","display_name":"App","version":"1","files":[],"assets":[]})",
                   "missing field `id`"},
        ReaderCase{"RepeatedFieldWithEqualValue",
                   local_with_file(R"({"path":"a","path":"a","sha256":"x","size":1})"), "duplicate field `path`"},
        ReaderCase{"RepeatedFieldBeforeBadValue",
                   local_with_file(R"({"path":"a","path":nonsense})"), "duplicate field `path`"},
        ReaderCase{"RepeatedOtherKey",
                   R"({"x":1,"x":[],"id":"app","display_name":"App","version":"1","files":[],"assets":[],"x":{}})", ""},
        ReaderCase{"EscapedKeyNamesTheField",
                   R"({"\u0069d":"app","display_name":"App","version":"1","files":[],"assets":[]})", ""},
        ReaderCase{"OtherKeyWithNestedValue",
                   R"({"extra":[{"a":[1,-2.5e3,true,null,{"b":"\u00e9\ud83d\ude00"}]},[]],"id":"app","display_name":"App","version":"1","files":[],"assets":[]})",
                   ""},
        ReaderCase{"MalformedOtherValue",
                   R"({"extra":[1,}],"id":"app","display_name":"App","version":"1","files":[],"assets":[]})",
                   "expected value"},
        ReaderCase{"OtherValueTrailingComma",
                   R"({"extra":{"a":1,},"id":"app","display_name":"App","version":"1","files":[],"assets":[]})",
                   "trailing comma"},
        ReaderCase{"KeyNotAString", R"({1:"app"})", "key must be a string"},
        ReaderCase{"ObjectTrailingComma",
                   R"({"id":"app","display_name":"App","version":"1","files":[],"assets":[],})", "trailing comma"},
        // Field types; null is no field's value.
        ReaderCase{"NullString", R"({"id":null})", "invalid type: null, expected a string"},
        ReaderCase{"NumberForString", R"({"id":-3})", "invalid type: integer `-3`, expected a string"},
        ReaderCase{"IntegerBelowInt64ForString", R"({"id":-9223372036854775809})",
                   "invalid type: integer `-9223372036854775809`, expected a string"},
        ReaderCase{"NullList", R"({"id":"a","display_name":"A","version":"1","files":null})",
                   "invalid type: null, expected a sequence"},
        ReaderCase{"ObjectForList", R"({"id":"a","display_name":"A","version":"1","files":{}})",
                   "invalid type: map, expected a sequence"},
        ReaderCase{"ListForString", R"({"id":[]})", "invalid type: sequence, expected a string"},
        // size: digits only, 0 to 2^64 - 1.
        ReaderCase{"SizeZero", local_with_size("0"), ""},
        ReaderCase{"SizeMax", local_with_size("18446744073709551615"), ""},
        ReaderCase{"SizeTwoTo64", local_with_size("18446744073709551616"),
                   "invalid type: floating point `18446744073709551616.0`, expected u64"},
        ReaderCase{"SizeMinusOne", local_with_size("-1"), "invalid value: integer `-1`, expected u64"},
        ReaderCase{"SizeMinInt64", local_with_size("-9223372036854775808"),
                   "invalid value: integer `-9223372036854775808`, expected u64"},
        ReaderCase{"SizeBelowInt64", local_with_size("-9223372036854775809"),
                   "invalid value: integer `-9223372036854775809`, expected u64"},
        ReaderCase{"SizeNegativeBeyondDouble", local_with_size("-1" + std::string(400, '0')),
                   "invalid value: integer `-1" + std::string(400, '0') + "`, expected u64"},
        ReaderCase{"SizeMinusZero", local_with_size("-0"), "invalid type: floating point `-0.0`, expected u64"},
        ReaderCase{"SizeMinusZeroFraction", local_with_size("-0.0"), "invalid type: floating point `-0.0`, expected u64"},
        ReaderCase{"SizeNegativeExponent", local_with_size("-1e2"), "invalid type: floating point `-100.0`, expected u64"},
        ReaderCase{"SizeNegativeBelowInt64WithExponent", local_with_size("-9223372036854775809e0"),
                   "invalid type: floating point `-9223372036854775808.0`, expected u64"},
        ReaderCase{"SizeHugeNegativeExponent", local_with_size("-1e400"), "number out of range"},
        ReaderCase{"SizeFraction", local_with_size("1.5"), "invalid type: floating point `1.5`, expected u64"},
        ReaderCase{"SizeZeroFraction", local_with_size("1.0"), "invalid type: floating point `1.0`, expected u64"},
        ReaderCase{"SizeExponent", local_with_size("1e2"), "invalid type: floating point `100.0`, expected u64"},
        ReaderCase{"SizeInString", local_with_size(R"("5")"), R"(invalid type: string "5", expected u64)"},
        ReaderCase{"SizeNull", local_with_size("null"), "invalid type: null, expected u64"},
        ReaderCase{"SizeTrue", local_with_size("true"), "invalid type: boolean `true`, expected u64"},
        ReaderCase{"SizeLeadingZero", local_with_size("05"), "invalid number"},
        ReaderCase{"SizeHuge", local_with_size("1e400"), "number out of range"},
        // Syntax.
        ReaderCase{"UnclosedString", R"({"id":"ap)", "EOF while parsing a string"},
        ReaderCase{"UnclosedObject", R"({"id":"app",)", "EOF while parsing an object"},
        ReaderCase{"UnclosedList", R"({"id":"a","display_name":"A","version":"1","files":[)", "EOF while parsing a list"},
        ReaderCase{"UnclosedValue", R"({"id":)", "EOF while parsing a value"},
        ReaderCase{"RawControlInString", "{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
        ReaderCase{"InvalidUtf8", "{\"id\":\"\xC3\x28\"}", "invalid unicode code point"},
        ReaderCase{"LoneSurrogate", R"({"id":"\ud800"})", "lone leading surrogate in hex escape"},
        ReaderCase{"MissingColon", R"({"id" "app"})", "expected `:`"},
        ReaderCase{"MissingComma", R"({"id":"app" "x":1})", "expected `,` or `}`"}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

TEST(RecordReaderTest, MessagesGiveTheLineAndColumnWhereReadingStopped) {
  ScratchDir scratch;
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases{
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {"\n\n  [1]", "invalid type: integer `1`, expected a string at line 3 column 4"},
      {"{}", "missing field `id` at line 1 column 2"},
      {VALID + "\n  x", "trailing characters at line 2 column 3"},
      {local_with_size("-1"), "invalid value: integer `-1`, expected u64 at line 1 column " +
                                   std::to_string(local_with_size("-1").find("-1") + 2)},
  };
  for (const auto& c : cases) {
    const auto meta = read_local_text(scratch, c.text);
    ASSERT_FALSE(meta.has_value()) << c.text;
    EXPECT_EQ(meta.error().message, c.message) << c.text;
  }
}

TEST(RecordReaderTest, RecordsReadInEitherShapeGiveEqualValues) {
  ScratchDir scratch;
  const auto object = read_local_text(scratch, local_with_size("18446744073709551615"));
  const auto array = read_local_text(
      scratch, R"(["app", "App", "1.0", [ ["a.exe", ")" + DIGEST + R"(", 18446744073709551615] ], []])");
  ASSERT_TRUE(object.has_value()) << object.error().message;
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(object->files.at(0), (ApplicationFile{"a.exe", DIGEST, 18446744073709551615ull}));
}

TEST(RecordReaderTest, RemoteMetadataMixesShapesPerNestedRecord) {
  const auto meta = parse_application_meta(R"({
    "id": "vorlenix-qx-alpha", "display_name": "QX \u00e9", "latest_version": "2",
    "versions": [
      ["1", [], [{"path": "p", "sha256": "s", "size": 1}]],
      {"assets": [], "files": [["bin/qx.exe", "d", 7]], "version": "2", "notes": {"x": [null]}}
    ]})");
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  const ApplicationMeta expected{"vorlenix-qx-alpha", "QX \xC3\xA9", "2",
                                 {{"1", {}, {{"p", "s", 1}}}, {"2", {{"bin/qx.exe", "d", 7}}, {}}}};
  EXPECT_EQ(*meta, expected);

  const auto object_versions = parse_application_meta(R"({"id":"a","display_name":"A","latest_version":"1","versions":{}})");
  ASSERT_FALSE(object_versions.has_value());
  EXPECT_EQ(object_versions.error().message, "invalid type: map, expected a sequence at line 1 column 62");

  const auto bad_version = parse_application_meta(R"(["a","A","1",[["1",[]]]])");
  ASSERT_FALSE(bad_version.has_value());
  EXPECT_EQ(without_position(bad_version.error().message),
            "invalid length 2, expected struct ApplicationVersion with 3 elements");
  EXPECT_EQ(without_position(parse_application_meta("[]").error().message),
            "invalid length 0, expected struct ApplicationMeta with 4 elements");
  EXPECT_EQ(without_position(parse_application_meta("7").error().message),
            "invalid type: integer `7`, expected struct ApplicationMeta");
}

TEST(RecordReaderTest, OtherValuesNestAtAnyDepthWithoutRecursion) {
  constexpr int DEPTH = 1'000'000;
  std::string nested;
  for (int i = 0; i < DEPTH; ++i) nested += i % 2 ? R"({"k":)" : "[";
  const std::string openers = nested;
  nested += "0";
  for (int i = DEPTH - 1; i >= 0; --i) nested += i % 2 ? "}" : "]";
  const std::string text = R"({"deep":)" + nested + R"(,"id":"a","display_name":"A","latest_version":"1","versions":[]})";
  const auto meta = parse_application_meta(text);
  EXPECT_TRUE(meta.has_value()) << meta.error().message;

  // Cut short inside the nesting: an error, not a crash.
  const auto cut = parse_application_meta(R"({"deep":)" + openers);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(without_position(cut.error().message), "EOF while parsing a value");
  const auto unclosed = parse_application_meta(R"({"deep":)" + openers + "0");
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(without_position(unclosed.error().message), "EOF while parsing an object");
}

TEST(RecordReaderTest, TheFileReaderReadsAcrossBlocksAndClosesTheFile) {
  ScratchDir scratch;
  // Strings, other values and whitespace that straddle the reader's blocks.
  ApplicationLocalMeta expected{"app", std::string(100'000, 'n') + "\xE5\x90\x8D", "1", {}, {}};
  for (int i = 0; i < 2000; ++i) expected.files.push_back({"bin/file-" + std::to_string(i) + ".dll", DIGEST, 1ull << 40});
  std::string text = R"({"other":")" + std::string(70'000, 'x') + R"(","id":"app","display_name":")" +
                     expected.display_name + R"(","version":"1","files":[)";
  for (std::size_t i = 0; i < expected.files.size(); ++i) {
    text += (i ? ",\n  " : "") + std::string(R"({"path":")") + expected.files[i].path + R"(","sha256":")" + DIGEST +
            R"(","size":1099511627776})";
  }
  text += "],\"assets\":[]}" + std::string(100'000, ' ');

  const auto path = scratch / "meta.json";
  std::ofstream(path, std::ios::binary) << text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  const auto meta = parse_application_local_meta_stream(file);
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  EXPECT_EQ(*meta, expected);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the file is still open";

  std::ofstream(path, std::ios::binary | std::ios::trunc) << text.substr(0, 150'000);
  file = std::fopen(path.c_str(), "rb");
  const int fd2 = ::fileno(file);
  EXPECT_FALSE(parse_application_local_meta_stream(file).has_value());
  EXPECT_EQ(::fcntl(fd2, F_GETFD), -1) << "the file is still open after a failed read";
}

TEST(RecordReaderTest, AFailedFileReadGivesTheSystemMessage) {
  ScratchDir scratch;
  // A folder opens as a stream but cannot be read.
  std::FILE* folder = std::fopen(scratch.path().c_str(), "rb");
  ASSERT_NE(folder, nullptr);
  const auto meta = parse_application_local_meta_stream(folder);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().message, std::strerror(EISDIR));
}

}  // namespace
}  // namespace vl
