#include "app/record_values.h"

#include <utility>
#include <vector>

namespace vl {

using nlohmann::json;

namespace {

json file_list_to_value(const std::vector<ApplicationFile>& files) {
  json list = json::array();
  for (const auto& file : files) list.push_back(application_file_to_value(file));
  return list;
}

}  // namespace

json application_file_to_value(const ApplicationFile& file) {
  return json::object({{"path", file.path}, {"sha256", file.sha256}, {"size", file.size}});
}

json application_version_to_value(const ApplicationVersion& version) {
  return json::object({{"version", version.version},
                       {"files", file_list_to_value(version.files)},
                       {"assets", file_list_to_value(version.assets)}});
}

json application_meta_to_value(const ApplicationMeta& meta) {
  json versions = json::array();
  for (const auto& version : meta.versions) versions.push_back(application_version_to_value(version));
  return json::object({{"id", meta.id},
                       {"display_name", meta.display_name},
                       {"latest_version", meta.latest_version},
                       {"versions", std::move(versions)}});
}

json application_local_meta_to_value(const ApplicationLocalMeta& meta) {
  return json::object({{"id", meta.id},
                       {"display_name", meta.display_name},
                       {"version", meta.version},
                       {"files", file_list_to_value(meta.files)},
                       {"assets", file_list_to_value(meta.assets)}});
}


}  // namespace vl
