// Reading the launcher's small files: only a regular file, links followed, whole, NULs
// included, up to a limit; nothing at the name can hold the reader.
#include "utils/file_read.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/runner_client.h"

namespace vl {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFileTest, WhatStandsAtTheName) {
  const std::string bytes("{\"a\":\"b\"}\0junk", 14);
  struct Case {
    std::string what;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    std::string outcome;  // the bytes read, or the error
  };
  const std::vector<Case> cases{
      {"a regular file with a NUL", [&](const fs::path& at, const fs::path&) { std::ofstream(at, std::ios::binary) << bytes; },
       bytes},
      {"an empty file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << ""; }, ""},
      {"exactly at the limit", [](const fs::path& at, const fs::path&) { std::ofstream(at) << std::string(64, 'x'); },
       std::string(64, 'x')},
      {"past the limit", [](const fs::path& at, const fs::path&) { std::ofstream(at) << std::string(65, 'x'); },
       "File is larger than 64 bytes"},
      {"a link to a regular file", [](const fs::path& at, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "{}";
         fs::create_symlink(elsewhere, at);
       }, "{}"},
      {"a dangling link", [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); },
       system_error_text(ENOENT)},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, system_error_text(EISDIR)},
      {"a pipe without a writer", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "Not a regular file"},
      {"nothing", [](const fs::path&, const fs::path&) {}, system_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    test::ScratchDir scratch;
    c.make(scratch / "usage.json", scratch / "elsewhere.json");
    auto read = read_regular_file(scratch / "usage.json", 64);
    EXPECT_EQ(read ? *read : read.error().message, c.outcome) << c.what;
  }
}

}  // namespace
}  // namespace vl
