#include "app/record_text.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "utils/json_text.h"

namespace vl {

namespace {

using nlohmann::ordered_json;

// Objects keep their members in the order they are set: the records' declaration order.
ordered_json application_file_value(const ApplicationFile& file) {
  ordered_json value = ordered_json::object();
  value["path"] = file.path;
  value["sha256"] = file.sha256;
  value["size"] = file.size;
  return value;
}

ordered_json file_list_value(const std::vector<ApplicationFile>& files) {
  ordered_json list = ordered_json::array();
  for (const auto& file : files) list.push_back(application_file_value(file));
  return list;
}

}  // namespace

Result<void> application_local_meta_to_json(const ApplicationLocalMeta& meta, std::FILE* out) {
  ordered_json value = ordered_json::object();
  value["id"] = meta.id;
  value["display_name"] = meta.display_name;
  value["version"] = meta.version;
  value["files"] = file_list_value(meta.files);
  value["assets"] = file_list_value(meta.assets);
  const std::string text = json_text_in_order(value);
  // A buffered write fails only at the flush.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return fail(system_error_text(errno ? errno : EIO));
  }
  return {};
}

std::string download_progress_to_json(const DownloadProgress& progress) {
  ordered_json value = ordered_json::object();
  value["file"] = progress.file;
  value["current"] = progress.current;
  value["total"] = progress.total;
  return json_text_in_order(value);
}

}  // namespace vl
