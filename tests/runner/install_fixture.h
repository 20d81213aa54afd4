#pragma once
// A published application in a real S3 server, a fake web service, and a command runner wired
// to both: the common ground of the install, update and launch tests.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/fake_service.h"
#include "support/runner_client.h"
#include "support/s3rver.h"
#include "support/sha256_hex.h"

namespace vl::test {

inline const std::string APP_ID = "vorlenix-qx-alpha";
inline const std::string TRIPLE = "x86_64-pc-windows-msvc";

// A launched fixture program writes its working folder and asset path next to its program folder.
inline const std::string REPORTING_PROGRAM =
    "#!/bin/sh\n{ pwd; echo \"$VORLENIX_APP_ASSETS_PATH\"; echo END; } > ../launched.txt\n";

struct PublishedFile {
  std::string path;
  std::string bytes;
};

inline std::string file_entries_json(const std::vector<PublishedFile>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) list.push_back({{"path", f.path}, {"sha256", sha256_hex(f.bytes)}, {"size", f.bytes.size()}});
  return list.dump();
}

// The bytes "meta.json" must hold: compact, keys in declaration order.
inline std::string local_meta_text(const std::string& id, const std::string& display_name, const std::string& version,
                                   const std::vector<PublishedFile>& files, const std::vector<PublishedFile>& assets) {
  auto entries = [](const std::vector<PublishedFile>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) text += ",";
      text += "{\"path\":\"" + list[i].path + "\",\"sha256\":\"" + sha256_hex(list[i].bytes) +
              "\",\"size\":" + std::to_string(list[i].bytes.size()) + "}";
    }
    return text + "]";
  };
  return "{\"id\":\"" + id + "\",\"display_name\":\"" + display_name + "\",\"version\":\"" + version +
         "\",\"files\":" + entries(files) + ",\"assets\":" + entries(assets) + "}";
}

struct PublishedVersion {
  std::string version;
  std::vector<PublishedFile> files;
  std::vector<PublishedFile> assets;  // listed in the metadata
  std::string asset_bytes;            // stored at the asset object name
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class InstallFixture : public ::testing::Test {
 protected:
  S3rver s3;
  FakeService service;
  ScratchDir scratch;
  std::unique_ptr<Runner> runner;

  void SetUp() override { start_runner(); }

  void start_runner(RunnerOptions options) {
    options.env["AWS_ENDPOINT_URL_S3"] = s3.endpoint();
    for (const auto& arg : service.runner_args()) options.args.push_back(arg);
    options.args.push_back("--service-timeout-ms");
    options.args.push_back("5000");
    runner = std::make_unique<Runner>(options);
    runner->wait_s3();
  }
  void start_runner() { start_runner(standard_runner_options(scratch)); }

  std::string version_prefix(const std::string& id, const std::string& version, const std::string& kind) const {
    return "applications/" + id + "/" + TRIPLE + "/" + version + "/" + kind + "/";
  }

  // Uploads every version's objects and the metadata naming `latest`.
  void publish(const std::string& display_name, const std::string& latest, const std::vector<PublishedVersion>& versions,
               const std::string& meta_id = APP_ID) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& v : versions) {
      for (const auto& f : v.files) s3.put_object(version_prefix(meta_id, v.version, "app") + f.path, f.bytes);
      s3.put_object(version_prefix(meta_id, v.version, "assets") + build_settings().asset_object_name, v.asset_bytes);
      list.push_back({{"version", v.version},
                      {"files", nlohmann::json::parse(file_entries_json(v.files))},
                      {"assets", nlohmann::json::parse(file_entries_json(v.assets))}});
    }
    nlohmann::json meta{{"id", meta_id}, {"display_name", display_name}, {"latest_version", latest}, {"versions", list}};
    s3.put_object("applications/" + APP_ID + "/icon.png", "png");
    s3.put_object("applications/" + APP_ID + "/" + TRIPLE + "/meta.json", meta.dump());
  }

  std::filesystem::path app_dir(const std::string& id = APP_ID) const {
    return runner_data_dir(scratch) / ("applications/" + id);
  }

  nlohmann::json call(const std::string& command, const std::string& id = APP_ID) {
    return runner->call(command, {{"appId", id}}, 120s);
  }
};

}  // namespace vl::test
