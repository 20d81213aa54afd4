// is_installed, get_application_local_meta and uninstall_application through the real command
// runner, on real application folders: installed, interrupted, damaged, absent, hostile ids and
// symbolic links that lead out.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/record_text.h"
#include "support/runner_client.h"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string NOT_INSTALLED = "Application is not installed";

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class LocalStoreCommandsTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
  fs::path data = runner_data_dir(scratch);
  fs::path applications = data / "applications";
  Runner runner{standard_runner_options(scratch)};

  void install(const std::string& id, const ApplicationLocalMeta& meta) {
    fs::create_directories(applications / id / (meta.display_name + ".app"));
    fs::create_directories(applications / id / (meta.display_name + ".assets"));
    std::FILE* out = std::fopen((applications / id / "meta.json").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(application_local_meta_to_json(meta, out).has_value());
    std::fclose(out);
  }

  json ok(const std::string& command, const std::string& id) {
    auto reply = runner.call(command, {{"appId", id}});
    EXPECT_TRUE(reply.contains("ok")) << command << " " << id << " -> " << reply.dump();
    return reply.value("ok", json("no answer"));
  }
  json err(const std::string& command, const std::string& id) {
    auto reply = runner.call(command, {{"appId", id}});
    EXPECT_TRUE(reply.contains("err")) << command << " " << id << " -> " << reply.dump();
    return reply.value("err", json("no rejection"));
  }
  // The answer line as the page receives it, members in their written order.
  std::string raw_answer(int id) {
    for (const auto& line : runner.stdout_lines()) {
      if (line.starts_with("{\"id\":" + std::to_string(id) + ",")) return line;
    }
    return {};
  }
};

TEST_F(LocalStoreCommandsTest, InstalledApplicationIsReportedReadAndRemoved) {
  const ApplicationLocalMeta meta{"qx", "QX \xE5\x90\x8D", "1.2", {{"qx.exe", "ab", 7}}, {{"a/b", "cd", 1}}};
  install("qx", meta);

  EXPECT_EQ(ok("is_installed", "qx"), true);
  const int call = runner.send({{"cmd", "get_application_local_meta"}, {"args", {{"appId", "qx"}}}});
  EXPECT_FALSE(runner.answer(call).is_null());
  EXPECT_EQ(raw_answer(call), "{\"id\":" + std::to_string(call) +
                                  R"(,"ok":{"assets":[{"path":"a/b","sha256":"cd","size":1}],"display_name":"QX 名",)"
                                  R"("files":[{"path":"qx.exe","sha256":"ab","size":7}],"id":"qx","version":"1.2"}})");

  EXPECT_EQ(ok("uninstall_application", "qx"), nullptr);
  EXPECT_FALSE(fs::exists(applications / "qx"));
  EXPECT_EQ(ok("is_installed", "qx"), false);
  EXPECT_EQ(ok("get_application_local_meta", "qx"), nullptr);
  EXPECT_EQ(err("uninstall_application", "qx"), NOT_INSTALLED);
}

TEST_F(LocalStoreCommandsTest, InterruptedInstallIsNotInstalledButIsRemoved) {
  write_file(applications / "qx" / "QX.app" / "part.exe", "half");
  EXPECT_EQ(ok("is_installed", "qx"), false);
  EXPECT_EQ(ok("get_application_local_meta", "qx"), nullptr);
  EXPECT_EQ(ok("uninstall_application", "qx"), nullptr);
  EXPECT_FALSE(fs::exists(applications / "qx"));
  EXPECT_EQ(err("uninstall_application", "qx"), NOT_INSTALLED);
}

TEST_F(LocalStoreCommandsTest, DamagedMetadataCountsAsInstalledButReadsAsNull) {
  const std::string record = R"({"id":"x","display_name":"X","version":"1","files":[],"assets":[]})";
  struct Case {
    const char* id;
    std::function<void(const fs::path& meta_json)> make;
  };
  const std::vector<Case> cases{
      {"empty", [](const fs::path& p) { write_file(p, ""); }},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"second-value", [&](const fs::path& p) { write_file(p, record + "\n" + record); }},
      {"cut-short", [&](const fs::path& p) { write_file(p, record.substr(0, 30)); }},
      {"slash-in-name", [](const fs::path& p) {
         write_file(p, R"({"id":"x","display_name":"../X","version":"1","files":[],"assets":[]})");
       }},
      {"colon-in-name", [](const fs::path& p) {
         write_file(p, R"({"id":"x","display_name":"C:X","version":"1","files":[],"assets":[]})");
       }},
      {"byte-order-mark", [&](const fs::path& p) { write_file(p, "\xEF\xBB\xBF" + record); }},
  };
  for (const auto& c : cases) {
    c.make(applications / c.id / "meta.json");
    EXPECT_EQ(ok("is_installed", c.id), true) << c.id;
    EXPECT_EQ(ok("get_application_local_meta", c.id), nullptr) << c.id;
  }
  // A record followed by a line feed and with other keys reads.
  write_file(applications / "fine" / "meta.json",
             R"({"id":"x","display_name":"X","version":"1","files":[],"assets":[],"extra":{"a":[1]}})" "\n");
  EXPECT_EQ(ok("get_application_local_meta", "fine")["display_name"], "X");
  // Every damaged one is still removed.
  for (const auto& c : cases) EXPECT_EQ(ok("uninstall_application", c.id), nullptr) << c.id;
}

TEST_F(LocalStoreCommandsTest, AbsentApplication) {
  EXPECT_EQ(ok("is_installed", "nothing"), false);
  EXPECT_EQ(ok("get_application_local_meta", "nothing"), nullptr);
  EXPECT_EQ(err("uninstall_application", "nothing"), NOT_INSTALLED);
  // An application "folder" that is a plain file is absent too, and stays.
  write_file(applications / "file", "not a folder");
  EXPECT_EQ(err("uninstall_application", "file"), NOT_INSTALLED);
  EXPECT_TRUE(fs::exists(applications / "file"));
}

TEST_F(LocalStoreCommandsTest, HostileIdsTouchNothing) {
  const std::string record = R"({"id":"x","display_name":"X","version":"1","files":[],"assets":[]})";
  // "meta.json" wherever a hostile id would lead.
  const fs::path elsewhere = scratch / "elsewhere";
  for (const auto& dir : {data, applications, applications / "a" / "b", elsewhere}) write_file(dir / "meta.json", record);
  write_file(applications / "a\\b" / "meta.json", record);

  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "C:x", "../applications",
                                                        elsewhere.string(), "a/../..", std::string("a\0b", 3)}) {
    EXPECT_EQ(ok("is_installed", id), false) << id;
    EXPECT_EQ(ok("get_application_local_meta", id), nullptr) << id;
    EXPECT_EQ(err("uninstall_application", id), NOT_INSTALLED) << id;
  }
  for (const auto& dir : {data, applications, applications / "a" / "b", applications / "a\\b", elsewhere}) {
    EXPECT_TRUE(fs::exists(dir / "meta.json")) << dir;
  }
}

TEST_F(LocalStoreCommandsTest, RemovalNeverFollowsLinksOut) {
  const fs::path outside = scratch / "outside";
  write_file(outside / "keep.txt", "keep");
  write_file(outside / "meta.json", R"({"id":"x","display_name":"X","version":"1","files":[],"assets":[]})");

  // Links inside the application folder, to a folder and to a file outside.
  install("linked", {"linked", "L", "1", {}, {}});
  fs::create_directory_symlink(outside, applications / "linked" / "L.app" / "dir-link");
  fs::create_symlink(outside / "keep.txt", applications / "linked" / "file-link");
  EXPECT_EQ(ok("uninstall_application", "linked"), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(applications / "linked")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "meta.json"));

  // An application folder that is itself a link: it counts as installed, and only the link goes.
  fs::create_directory_symlink(outside, applications / "itself");
  EXPECT_EQ(ok("is_installed", "itself"), true);
  EXPECT_EQ(ok("uninstall_application", "itself"), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(applications / "itself")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "meta.json"));
}

TEST_F(LocalStoreCommandsTest, AFailedRemovalCarriesTheSystemMessage) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  install("locked", {"locked", "L", "1", {}, {}});
  write_file(applications / "locked" / "L.app" / "a.exe", "x");
  fs::permissions(applications / "locked" / "L.app", fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(err("uninstall_application", "locked"), "Permission denied");
  fs::permissions(applications / "locked" / "L.app", fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
}  // namespace vl::test
