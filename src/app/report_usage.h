#pragma once
#include <stop_token>
#include <string>

#include "core/settings.h"

namespace vl {

// Sends one usage report and waits for it; a failure only prints one line on standard output.
void report_usage(const Settings& settings, const std::string& app_id, const std::string& kind, std::stop_token stop);

}  // namespace vl
