#include "app/report_usage.h"

#include <cstdio>

#include "usage/usage_log.h"

namespace vl {

void report_usage(const Settings& settings, const std::string& app_id, const std::string& kind, std::stop_token stop) {
  if (auto sent = post_usage_log(settings, app_id, kind, std::move(stop)); !sent) {
    const std::string line = "Failed to send launch log: " + sent.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);  // one write, so the line stays whole
    std::fflush(stdout);
  }
}

}  // namespace vl
