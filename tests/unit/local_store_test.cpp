// The integrity check on real folders: what makes it answer true, what makes it answer false,
// and that it reads nothing outside the program folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/inotify.h>
#include <unistd.h>

#include "app/local_store.h"
#include "app/record_text.h"
#include "core/app_data_dir.h"
#include "support/runner_client.h"
#include "support/sha256_hex.h"
#include "utils/sha256.h"

namespace vl {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::sha256_hex;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void write_meta(const fs::path& app_dir, const ApplicationLocalMeta& meta) {
  fs::create_directories(app_dir);
  std::FILE* out = std::fopen((app_dir / "meta.json").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(application_local_meta_to_json(meta, out).has_value());
  std::fclose(out);
}

// APP_DATA_DIR is written once per process; each test works below it under an id of its own
// and removes its folder again.
const fs::path& data_dir() {
  static const fs::path dir = [] {
    if (!APP_DATA_DIR.get()) APP_DATA_DIR.set(fs::path(TEST_SCRATCH_ROOT) / "local-store-data");
    return *APP_DATA_DIR.get();
  }();
  return dir;
}

std::string fresh_id() {
  static std::atomic<int> counter{0};
  return "app-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

const std::string MAIN = "main program bytes";
const std::string LIBRARY = "library bytes";
const std::string SECRET = "outside the program folder";

// An installed application "Test App" at version "1.0" with two listed files; each case changes
// one thing.
struct Installed {
  std::string id = fresh_id();
  fs::path app_dir = data_dir() / ("applications/" + id);
  fs::path program_dir = app_dir / "Test App.app";
  ApplicationLocalMeta meta{id,
                            "Test App",
                            "1.0",
                            {{"qx.exe", sha256_hex(MAIN), 18}, {"lib/core.dll", sha256_hex(LIBRARY), 13}},
                            {{"asset.bin", sha256_hex("asset"), 5}}};
  ~Installed() {
    std::error_code ec;
    fs::remove_all(app_dir, ec);
  }
  void write() {
    write_file(program_dir / "qx.exe", MAIN);
    write_file(program_dir / "lib/core.dll", LIBRARY);
    write_file(app_dir / "Test App.assets/asset.bin", "asset");
    write_meta(app_dir, meta);
  }
};

struct CheckCase {
  const char* name;
  std::function<void(Installed&, const fs::path& outside)> change;
  std::string version;
  bool up_to_date;
};

class IntegrityCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(IntegrityCheckTest, Answers) {
  const auto& c = GetParam();
  ScratchDir scratch;
  const fs::path outside = scratch / "outside";
  write_file(outside / "secret.bin", SECRET);
  Installed app;
  app.write();
  c.change(app, outside);
  EXPECT_EQ(verify_installed_files(app.id, c.version, {}), c.up_to_date);
}

const auto NO_CHANGE = [](Installed&, const fs::path&) {};

void relist(Installed& app, std::vector<ApplicationFile> files) {
  app.meta.files = std::move(files);
  write_meta(app.app_dir, app.meta);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IntegrityCheckTest,
    ::testing::Values(
        CheckCase{"Intact", NO_CHANGE, "1.0", true},
        CheckCase{"VersionWithTrailingBlank", NO_CHANGE, "1.0 ", false},
        CheckCase{"VersionInOtherCase",
                  [](Installed& app, const fs::path&) {
                    app.meta.version = "v1";
                    write_meta(app.app_dir, app.meta);
                  },
                  "V1", false},
        CheckCase{"ChangedFile", [](Installed& app, const fs::path&) { write_file(app.program_dir / "qx.exe", "changed"); },
                  "1.0", false},
        CheckCase{"UpperCaseDigest",
                  [](Installed& app, const fs::path&) {
                    std::string upper = sha256_hex(MAIN);
                    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    relist(app, {{"qx.exe", upper, 18}});
                  },
                  "1.0", false},
        CheckCase{"WrongSizeRightDigest",
                  [](Installed& app, const fs::path&) { relist(app, {{"qx.exe", sha256_hex(MAIN), 999}}); }, "1.0", true},
        CheckCase{"FirstOfThreeMissing",
                  [](Installed& app, const fs::path&) {
                    relist(app, {{"gone.exe", sha256_hex(""), 0}, app.meta.files[0], app.meta.files[1]});
                  },
                  "1.0", false},
        CheckCase{"PathNamesAFolder",
                  [](Installed& app, const fs::path&) { relist(app, {{"lib", sha256_hex(""), 0}}); }, "1.0", false},
        CheckCase{"PathClimbsOut",
                  [](Installed& app, const fs::path&) {
                    write_file(app.app_dir / "escape.bin", SECRET);
                    relist(app, {{"../escape.bin", sha256_hex(SECRET), 26}});
                  },
                  "1.0", false},
        CheckCase{"PathClimbsOutWithBackslashes",
                  [](Installed& app, const fs::path&) {
                    write_file(app.app_dir / "escape.bin", SECRET);
                    relist(app, {{"lib\\..\\..\\escape.bin", sha256_hex(SECRET), 26}});
                  },
                  "1.0", false},
        CheckCase{"AbsolutePath",
                  [](Installed& app, const fs::path& outside) {
                    relist(app, {{(outside / "secret.bin").string(), sha256_hex(SECRET), 26}});
                  },
                  "1.0", false},
        CheckCase{"DrivePath",
                  [](Installed& app, const fs::path&) {
                    write_file(app.program_dir / "C:x", MAIN);
                    relist(app, {{"C:x", sha256_hex(MAIN), 18}});
                  },
                  "1.0", false},
        CheckCase{"LinkToAFileOutside",
                  [](Installed& app, const fs::path& outside) {
                    fs::create_symlink(outside / "secret.bin", app.program_dir / "link.bin");
                    relist(app, {{"link.bin", sha256_hex(SECRET), 26}});
                  },
                  "1.0", false},
        CheckCase{"LinkToAFileInside",
                  [](Installed& app, const fs::path&) {
                    fs::create_symlink("qx.exe", app.program_dir / "link.exe");
                    relist(app, {{"link.exe", sha256_hex(MAIN), 18}});
                  },
                  "1.0", true},
        CheckCase{"ProgramFolderLinksOut",
                  [](Installed& app, const fs::path& outside) {
                    fs::remove_all(app.program_dir);
                    fs::create_directory_symlink(outside, app.program_dir);
                    relist(app, {{"secret.bin", sha256_hex(SECRET), 26}});
                  },
                  "1.0", false},
        CheckCase{"EmptyListWithoutProgramFolder",
                  [](Installed& app, const fs::path&) {
                    fs::remove_all(app.program_dir);
                    relist(app, {});
                  },
                  "1.0", true},
        CheckCase{"AssetsAndExtraFilesAreNotLookedAt",
                  [](Installed& app, const fs::path&) {
                    fs::remove_all(app.app_dir / "Test App.assets");
                    write_file(app.program_dir / "extra.exe", "extra");
                  },
                  "1.0", true},
        CheckCase{"NoMetaJson", [](Installed& app, const fs::path&) { fs::remove(app.app_dir / "meta.json"); }, "1.0",
                  false},
        CheckCase{"MetaJsonFollowedByAnotherValue",
                  [](Installed& app, const fs::path&) { std::ofstream(app.app_dir / "meta.json", std::ios::app) << "{}"; },
                  "1.0", false},
        CheckCase{"DisplayNameWithSlash",
                  [](Installed& app, const fs::path&) {
                    app.meta.display_name = "../Test App";
                    write_meta(app.app_dir, app.meta);
                  },
                  "1.0", false}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST(LocalStoreTest, EveryListedFileIsReadEvenAfterFailedOnes) {
  Installed app;
  app.write();
  write_file(app.program_dir / "qx.exe", "changed");
  relist(app, {app.meta.files[0], {"gone.exe", sha256_hex(""), 0}, app.meta.files[1]});

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (app.program_dir / "lib").c_str(), IN_CLOSE_NOWRITE), 0);
  EXPECT_FALSE(verify_installed_files(app.id, "1.0", {}));

  alignas(inotify_event) char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  ::close(watch);
  bool last_read = false;
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    if (event->len && std::string(event->name) == "core.dll") last_read = true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  EXPECT_TRUE(last_read) << "the check stopped before the last listed file";
}

TEST(LocalStoreTest, ManyFilesOfManySizesAreEachCheckedAgainstTheirOwnEntry) {
  // More files than the check has threads, listed in no order of size: the answer is the same,
  // whichever thread reads which file when.
  Installed app;
  app.write();
  std::vector<ApplicationFile> files;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < 40; ++i) {
    std::string bytes((i == 23 ? 3 << 20 : i * 997 % 5000), static_cast<char>('a' + i % 26));
    if (!bytes.empty()) bytes[0] = static_cast<char>(i);
    const std::string name = "part" + std::to_string(i % 3) + "/file-" + std::to_string(i) + ".bin";
    write_file(app.program_dir / name, bytes);
    files.push_back({name, sha256_hex(bytes), bytes.size()});
    contents.push_back(bytes);
  }
  relist(app, files);
  EXPECT_TRUE(verify_installed_files(app.id, "1.0", {}));
  // The launcher's end stops the check; intact files then do not count as checked.
  std::stop_source ending;
  ending.request_stop();
  EXPECT_FALSE(verify_installed_files(app.id, "1.0", ending.get_token()));
  EXPECT_FALSE(sha256_of_file(app.program_dir / files[23].path, ending.get_token()));

  for (std::size_t damaged : {0u, 17u, 23u, 39u}) {
    write_file(app.program_dir / files[damaged].path, contents[damaged] + "x");
    EXPECT_FALSE(verify_installed_files(app.id, "1.0", {})) << "file " << damaged;
    write_file(app.program_dir / files[damaged].path, contents[damaged]);
  }
  // Two files whose contents changed places: each is intact, but not as its own entry says.
  write_file(app.program_dir / files[5].path, contents[6]);
  write_file(app.program_dir / files[6].path, contents[5]);
  EXPECT_FALSE(verify_installed_files(app.id, "1.0", {}));
}

TEST(LocalStoreTest, IdsThatAreNoPlainPathComponentHaveNoFolder) {
  const fs::path& data = data_dir();
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "C:x", "/abs", std::string("a\0b", 3)}) {
    EXPECT_FALSE(get_application_dir(id).has_value()) << id;
    EXPECT_EQ(get_application_dir(id).error().message, "Application is not installed");
  }
  const auto dir = get_application_dir("...");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->string(), (data / "applications/...").string());
}

TEST(LocalStoreTest, Sha256OfLargeFilesMatchesTheInMemoryDigest) {
  ScratchDir scratch;
  std::string bytes(3 * (1 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  write_file(scratch / "big.bin", bytes);
  EXPECT_EQ(sha256_of_file(scratch / "big.bin").value(), sha256_hex(bytes));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(sha256_of_file(scratch.path()).has_value());
}

}  // namespace
}  // namespace vl
