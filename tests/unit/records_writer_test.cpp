// The written forms: "meta.json" byte for byte, the progress payload, and the member order of the
// value trees that the command answers carry.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "app/record_reader.h"
#include "app/record_text.h"
#include "app/record_values.h"
#include "support/runner_client.h"

namespace vl {
namespace {

using test::ScratchDir;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(RecordsWriterTest, MetaJsonIsWrittenByteForByteAndReadsBackEqual) {
  ScratchDir scratch;
  struct Case {
    ApplicationLocalMeta meta;
    std::string text;
  };
  const std::vector<Case> cases{
      {{"app", "App", "1.0", {}, {}}, R"({"id":"app","display_name":"App","version":"1.0","files":[],"assets":[]})"},
      {{"qx",
        "Q\xC3\xA9\xE5\x90\x8D\t\x1f/\"\\\x7f\b\f\n\r\x01",
        "",
        {{"bin/qx.exe", "ab", 0}, {"a b", "", 18446744073709551615ull}},
        {{"3f/c4", "cd", 42}}},
       "{\"id\":\"qx\",\"display_name\":\"Q\xC3\xA9\xE5\x90\x8D\\t\\u001f/\\\"\\\\\x7f\\b\\f\\n\\r\\u0001\","
       "\"version\":\"\",\"files\":[{\"path\":\"bin/qx.exe\",\"sha256\":\"ab\",\"size\":0},"
       "{\"path\":\"a b\",\"sha256\":\"\",\"size\":18446744073709551615}],"
       "\"assets\":[{\"path\":\"3f/c4\",\"sha256\":\"cd\",\"size\":42}]}"},
  };
  for (const auto& c : cases) {
    const auto path = scratch / "meta.json";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const auto written = application_local_meta_to_json(c.meta, out);
    std::fclose(out);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(file_bytes(path), c.text);

    const auto back = parse_application_local_meta_stream(std::fopen(path.c_str(), "rb"));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.meta);
  }
}

// The hard cases of the text form, each string as the display name in "meta.json" (read back
// equal) and as the file of a progress payload: every control character, the characters JSON
// escapes, DEL, NUL inside a text, UTF-8 of every length and at the edges of its ranges.
TEST(RecordsWriterTest, HardStringsAreWrittenByteForByte) {
  struct Case {
    const char* name;
    std::string value;
    std::string text;  // the JSON string, quotes included
  };
  const std::vector<Case> cases{
      {"U+0000", std::string("\x00", 1), std::string("\"\\u0000\"", 8)},
      {"U+0001", std::string("\x01", 1), std::string("\"\\u0001\"", 8)},
      {"U+0002", std::string("\x02", 1), std::string("\"\\u0002\"", 8)},
      {"U+0003", std::string("\x03", 1), std::string("\"\\u0003\"", 8)},
      {"U+0004", std::string("\x04", 1), std::string("\"\\u0004\"", 8)},
      {"U+0005", std::string("\x05", 1), std::string("\"\\u0005\"", 8)},
      {"U+0006", std::string("\x06", 1), std::string("\"\\u0006\"", 8)},
      {"U+0007", std::string("\x07", 1), std::string("\"\\u0007\"", 8)},
      {"U+0008", std::string("\x08", 1), std::string("\"\\b\"", 4)},
      {"U+0009", std::string("\x09", 1), std::string("\"\\t\"", 4)},
      {"U+000A", std::string("\x0A", 1), std::string("\"\\n\"", 4)},
      {"U+000B", std::string("\x0B", 1), std::string("\"\\u000b\"", 8)},
      {"U+000C", std::string("\x0C", 1), std::string("\"\\f\"", 4)},
      {"U+000D", std::string("\x0D", 1), std::string("\"\\r\"", 4)},
      {"U+000E", std::string("\x0E", 1), std::string("\"\\u000e\"", 8)},
      {"U+000F", std::string("\x0F", 1), std::string("\"\\u000f\"", 8)},
      {"U+0010", std::string("\x10", 1), std::string("\"\\u0010\"", 8)},
      {"U+0011", std::string("\x11", 1), std::string("\"\\u0011\"", 8)},
      {"U+0012", std::string("\x12", 1), std::string("\"\\u0012\"", 8)},
      {"U+0013", std::string("\x13", 1), std::string("\"\\u0013\"", 8)},
      {"U+0014", std::string("\x14", 1), std::string("\"\\u0014\"", 8)},
      {"U+0015", std::string("\x15", 1), std::string("\"\\u0015\"", 8)},
      {"U+0016", std::string("\x16", 1), std::string("\"\\u0016\"", 8)},
      {"U+0017", std::string("\x17", 1), std::string("\"\\u0017\"", 8)},
      {"U+0018", std::string("\x18", 1), std::string("\"\\u0018\"", 8)},
      {"U+0019", std::string("\x19", 1), std::string("\"\\u0019\"", 8)},
      {"U+001A", std::string("\x1A", 1), std::string("\"\\u001a\"", 8)},
      {"U+001B", std::string("\x1B", 1), std::string("\"\\u001b\"", 8)},
      {"U+001C", std::string("\x1C", 1), std::string("\"\\u001c\"", 8)},
      {"U+001D", std::string("\x1D", 1), std::string("\"\\u001d\"", 8)},
      {"U+001E", std::string("\x1E", 1), std::string("\"\\u001e\"", 8)},
      {"U+001F", std::string("\x1F", 1), std::string("\"\\u001f\"", 8)},
      {"quotation mark", std::string("\"", 1), std::string("\"\\\"\"", 4)},
      {"reverse solidus", std::string("\\", 1), std::string("\"\\\\\"", 4)},
      {"solidus", std::string("/", 1), std::string("\"/\"", 3)},
      {"DEL", std::string("\x7F", 1), std::string("\"\x7F\"", 3)},
      {"U+0080", std::string("\xC2\x80", 2), std::string("\"\xC2\x80\"", 4)},
      {"U+07FF", std::string("\xDF\xBF", 2), std::string("\"\xDF\xBF\"", 4)},
      {"U+0800", std::string("\xE0\xA0\x80", 3), std::string("\"\xE0\xA0\x80\"", 5)},
      {"U+2028 line separator", std::string("\xE2\x80\xA8", 3), std::string("\"\xE2\x80\xA8\"", 5)},
      {"U+FEFF byte order mark", std::string("\xEF\xBB\xBF", 3), std::string("\"\xEF\xBB\xBF\"", 5)},
      {"U+FFFF", std::string("\xEF\xBF\xBF", 3), std::string("\"\xEF\xBF\xBF\"", 5)},
      {"U+10000", std::string("\xF0\x90\x80\x80", 4), std::string("\"\xF0\x90\x80\x80\"", 6)},
      {"U+10FFFF", std::string("\xF4\x8F\xBF\xBF", 4), std::string("\"\xF4\x8F\xBF\xBF\"", 6)},
      {"Japanese", std::string("\xE3\x82\xA2\xE3\x83\x97\xE3\x83\xAA\xE5\x90\x8D", 12), std::string("\"\xE3\x82\xA2\xE3\x83\x97\xE3\x83\xAA\xE5\x90\x8D\"", 14)},
      {"NUL inside text", std::string("a\x00" "b", 3), std::string("\"a\\u0000b\"", 10)},
      {"every escape kind in a row", std::string("a\"b\\c\x01" "d\x7F" "e\x0A/", 11), std::string("\"a\\\"b\\\\c\\u0001d\x7F" "e\\n/\"", 21)},
      {"empty", std::string("", 0), std::string("\"\"", 2)},
  };
  ScratchDir scratch;
  const auto path = scratch / "meta.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(download_progress_to_json({c.value, 1, 2}), "{\"file\":" + c.text + ",\"current\":1,\"total\":2}");

    const ApplicationLocalMeta meta{"a", c.value, "1", {}, {}};
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const auto written = application_local_meta_to_json(meta, out);
    std::fclose(out);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(file_bytes(path),
              "{\"id\":\"a\",\"display_name\":" + c.text + ",\"version\":\"1\",\"files\":[],\"assets\":[]}");
    const auto back = parse_application_local_meta_stream(std::fopen(path.c_str(), "rb"));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, meta);
  }
}

TEST(RecordsWriterTest, IntegerLimitsAreWrittenInFull) {
  ScratchDir scratch;
  const auto path = scratch / "meta.json";
  for (const auto& [size, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "0"}, {1, "1"}, {9007199254740993ull, "9007199254740993"}, {18446744073709551615ull, "18446744073709551615"}}) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(application_local_meta_to_json({"a", "A", "1", {}, {{"p", "s", size}}}, out));
    std::fclose(out);
    EXPECT_EQ(file_bytes(path), R"({"id":"a","display_name":"A","version":"1","files":[],"assets":[{"path":"p","sha256":"s","size":)" +
                                    text + "}]}");
  }
  EXPECT_EQ(download_progress_to_json({"f", -9223372036854775807 - 1, 9223372036854775807}),
            R"({"file":"f","current":-9223372036854775808,"total":9223372036854775807})");
  EXPECT_EQ(download_progress_to_json({"f", -1, 0}), R"({"file":"f","current":-1,"total":0})");
}

// An object key from a listing may hold bytes that are not UTF-8 (only the progress payload can
// carry one: "meta.json" is written from metadata that the strict reader has checked). Each
// invalid byte becomes U+FFFD, so that the payload stays JSON that the page can parse.
TEST(RecordsWriterTest, BytesThatAreNotUtf8InAProgressFileBecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"a\x80z", "a" + replacement + "z"},
           {"\xFF", replacement},
           {"\xC0\xAF", replacement + replacement},                     // overlong "/"
           {"\xED\xA0\x80", replacement + replacement + replacement},  // a surrogate
           {"\xE2\x82z", replacement + "z"},                             // cut short
       }) {
    EXPECT_EQ(download_progress_to_json({file, 0, 1}), "{\"file\":\"" + text + "\",\"current\":0,\"total\":1}");
  }
}

TEST(RecordsWriterTest, AFailedWriteIsReported) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  const auto written = application_local_meta_to_json({"app", "App", "1", {}, {}}, full);
  std::fclose(full);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, std::strerror(ENOSPC));
}

TEST(RecordsWriterTest, ProgressPayloadListsFileCurrentTotal) {
  EXPECT_EQ(download_progress_to_json({"applications/x/1/app/a\"b", -1, 9223372036854775807}),
            R"({"file":"applications/x/1/app/a\"b","current":-1,"total":9223372036854775807})");
  EXPECT_EQ(download_progress_to_json({"", 0, 0}), R"({"file":"","current":0,"total":0})");
}

TEST(RecordsWriterTest, ValueTreesListMembersInByteOrderOfTheirKeys) {
  const ApplicationLocalMeta local{"app", "App", "1", {{"a", "d", 18446744073709551615ull}}, {{"b", "e", 2}}};
  EXPECT_EQ(application_local_meta_to_value(local).dump(),
            R"({"assets":[{"path":"b","sha256":"e","size":2}],"display_name":"App",)"
            R"("files":[{"path":"a","sha256":"d","size":18446744073709551615}],"id":"app","version":"1"})");

  const ApplicationMeta remote{"app", "App", "2", {{"2", {{"a", "d", 1}}, {}}}};
  EXPECT_EQ(application_meta_to_value(remote).dump(),
            R"({"display_name":"App","id":"app","latest_version":"2",)"
            R"("versions":[{"assets":[],"files":[{"path":"a","sha256":"d","size":1}],"version":"2"}]})");
}

}  // namespace
}  // namespace vl
