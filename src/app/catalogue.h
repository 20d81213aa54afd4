#pragma once
// The remote side of the catalogue: an application's metadata from the delivery bucket, the
// list of offered applications, and whether an installed application has an update.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/records.h"
#include "core/settings.h"
#include "utils/error.h"

namespace vl {

// applications/{id}/{target triple}/meta.json, requested anew on every call.
Result<ApplicationMeta> fetch_application_meta(const Settings& settings, const std::string& app_id,
                                               std::stop_token stop);

// The application id of one common prefix of the catalogue listing: every "applications/"
// removed, then every "/"; nothing for a prefix without text or for the target triple itself.
std::optional<std::string> application_id_from_key(const Settings& settings,
                                                   const std::optional<std::string>& common_prefix);

// The listing of "applications/" with the delimiter "/", every page of it; only the catalogue
// application is fetched.
Result<std::vector<ApplicationMeta>> list_applications(const Settings& settings, std::stop_token stop);

// Whether the installed version differs from the latest published one, byte for byte.
Result<bool> check_update(const Settings& settings, const std::string& app_id, std::stop_token stop);

}  // namespace vl
