#include "aws/s3_config.h"

#include <charconv>
#include <cstdlib>

#include "aws/aws_profile.h"
#include "utils/text.h"

namespace vl {

namespace {

// Test runs shorten the time bounds with these; the standard settings have none.
constexpr const char* STALL_TIMEOUT_VARIABLE = "VORLENIX_S3_STALL_TIMEOUT_MS";
constexpr const char* COLLECTED_TIMEOUT_VARIABLE = "VORLENIX_S3_COLLECTED_TIMEOUT_MS";

std::optional<long long> positive_integer(std::string_view text) {
  const auto trimmed = trim(text);
  long long value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || ec != std::errc{} || end != trimmed.data() + trimmed.size() || value < 1) return std::nullopt;
  return value;
}

// A boolean setting; a value that is neither true nor false counts as not given.
std::optional<bool> boolean(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto value = ascii_lowercase(trim(*text));
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

std::string expand_home(const EnvLookup& env, std::string path) {
  if (path == "~" || path.starts_with("~/")) path = env("HOME").value_or("") + path.substr(1);
  return path;
}

// The application id goes into a header: keep only header token characters.
std::string sanitized_app_id(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (!is_http_token_char(c)) c = '-';
  return out;
}

class SettingSource {
 public:
  SettingSource(const EnvLookup& env, ProfileSettings profile) : env_(env), profile_(std::move(profile)) {}

  // The environment first (an empty value counts as not given), else the profile.
  std::optional<std::string> get(const std::string& variable, std::string_view key) const {
    if (auto value = env_(variable); value && !value->empty()) return value;
    return profile_.profile.get(key);
  }

  std::optional<std::string> endpoint_override() const {
    if (boolean(get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "ignore_configured_endpoint_urls")).value_or(false)) {
      return std::nullopt;
    }
    for (const char* variable : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
      if (auto value = env_(variable); value && !value->empty()) return value;
    }
    if (profile_.services) {
      if (auto value = profile_.services->get("s3", "endpoint_url")) return value;
    }
    if (auto value = profile_.profile.get("s3", "endpoint_url")) return value;
    return profile_.profile.get("endpoint_url");
  }

 private:
  const EnvLookup& env_;
  ProfileSettings profile_;
};

ProfileSettings load_profile(const EnvLookup& env) {
  auto non_empty = [&](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    return value && !value->empty() ? value : std::nullopt;
  };
  const std::string home = env("HOME").value_or("");
  const std::string name = non_empty("AWS_PROFILE").value_or("default");
  const std::string config_path = expand_home(env, non_empty("AWS_CONFIG_FILE").value_or(home + "/.aws/config"));
  const std::string credentials_path =
      expand_home(env, non_empty("AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials"));
  return read_profile(config_path, credentials_path, name);
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string default_s3_endpoint(const std::string& bucket, const std::string& region, bool fips, bool dualstack) {
  std::string service = fips ? "s3-fips" : "s3";
  if (dualstack) service += ".dualstack";
  return "https://" + bucket + "." + service + "." + region + ".amazonaws.com";
}

Result<S3ClientConfig> load_s3_config(const EnvLookup& env, const std::string& bucket, const std::string& region,
                                      const std::string& product_version) {
  SettingSource source(env, load_profile(env));
  S3ClientConfig config;
  config.bucket = bucket;
  config.region = region;

  if (auto text = source.get("AWS_MAX_ATTEMPTS", "max_attempts")) {
    auto attempts = positive_integer(*text);
    if (!attempts || *attempts > 1'000'000) return fail("invalid max_attempts: " + *text);
    config.max_attempts = static_cast<int>(*attempts);
  }
  // The client retries in one way only; the mode is read so that a value the standard loader
  // refuses is refused here too.
  if (auto text = source.get("AWS_RETRY_MODE", "retry_mode")) {
    const auto mode = ascii_lowercase(trim(*text));
    if (mode != "legacy" && mode != "standard" && mode != "adaptive") return fail("invalid retry_mode: " + *text);
  }

  config.user_agent = "vorlenix-launcher-alpha/" + product_version;
  if (auto app_id = source.get("AWS_SDK_UA_APP_ID", "sdk_ua_app_id"); app_id && !app_id->empty()) {
    config.user_agent += " app/" + sanitized_app_id(*app_id);
  }

  if (auto endpoint = source.endpoint_override(); endpoint && !endpoint->empty()) {
    while (endpoint->ends_with('/')) endpoint->pop_back();
    config.endpoint = *endpoint;
    config.path_style = true;
  } else {
    const bool fips = boolean(source.get("AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint")).value_or(false);
    const bool dualstack = boolean(source.get("AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint")).value_or(false);
    config.endpoint = default_s3_endpoint(bucket, region, fips, dualstack);
  }

  if (auto bundle = env("SSL_CERT_FILE"); bundle && !bundle->empty()) config.ca_file = *bundle;
  if (auto text = env(STALL_TIMEOUT_VARIABLE)) {
    if (auto ms = positive_integer(*text)) config.stall_timeout = std::chrono::milliseconds(*ms);
  }
  if (auto text = env(COLLECTED_TIMEOUT_VARIABLE)) {
    if (auto ms = positive_integer(*text)) config.collected_timeout = std::chrono::milliseconds(*ms);
  }
  return config;
}

}  // namespace vl
