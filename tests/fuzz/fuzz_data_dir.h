#pragma once
// A data folder of the fuzzing process's own, set as APP_DATA_DIR on first use and removed at exit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/app_data_dir.h"

inline const std::filesystem::path& fuzz_data_dir(const char* name) {
  static const std::filesystem::path dir = [name] {
    auto path = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    vl::APP_DATA_DIR.set(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*vl::APP_DATA_DIR.get(), ignored);
    });
    return path;
  }();
  return dir;
}
