#pragma once
// The value trees that command answers carry: one JSON object per record under its field names.
// nlohmann's object keeps its members in byte order of their keys, so the answers list them
// sorted whatever order they were added in.
#include <nlohmann/json.hpp>

#include "app/records.h"

namespace vl {

nlohmann::json application_file_to_value(const ApplicationFile& file);
nlohmann::json application_version_to_value(const ApplicationVersion& version);
nlohmann::json application_meta_to_value(const ApplicationMeta& meta);
nlohmann::json application_local_meta_to_value(const ApplicationLocalMeta& meta);

}  // namespace vl
