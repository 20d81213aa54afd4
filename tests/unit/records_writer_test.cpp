// The written forms: "meta.json" byte for byte, the progress payload, and the member order of the
// value trees that the command answers carry.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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
