#pragma once
// Usage reporting: one random identifier per data folder, kept in "usage.json", sent with every
// install and launch report to the web service.
#include <stop_token>
#include <string>

#include "core/settings.h"
#include "utils/error.h"

namespace vl {

struct UsageLog {
  std::string id;
  std::string productId;
  std::string type;
};

// The identifier stored in APP_DATA_DIR/"usage.json", read through a link at the name; makes the
// file (a synced temporary file renamed into place, no hard link needed) when the file system
// cannot report on the file, replacing a link that leads nowhere instead of writing through it.
Result<std::string> get_usage_id();

// The request body: compact JSON, keys in the order id, productId, type.
std::string write_usage_log_json(const UsageLog& log);

// Sends one report of `kind` ("install" or "launch") for `app_id`. Any answer of the service
// counts as success; the error is the identifier's or the HTTP client's.
Result<void> post_usage_log(const Settings& settings, const std::string& app_id, const std::string& kind,
                            std::stop_token stop);

}  // namespace vl
