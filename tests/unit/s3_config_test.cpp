/*
 * Tests load_s3_config against a made-up environment. Each test fills a map of variables and
 * writes config and credentials files into a scratch folder. The fixture then hands the loader a
 * lookup over that map, along with a fixed bucket, region and version. The tests cover the default
 * virtual-host endpoint, the FIPS and dual-stack forms, environment-over-profile precedence,
 * retry-setting checks, endpoint overrides that switch to path-style addressing, and the CA bundle
 * and timeout settings. The last test calls parse_profile_file directly on raw text.
 */
#include "aws/s3_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "aws/aws_profile.h"
#include "support/runner_client.h"

namespace {

using vl::S3ClientConfig;
using vl::test::ScratchDir;

const std::string BUCKET = "vorlenix-applications-delivery";
const std::string REGION = "ap-northeast-1";
const std::string VIRTUAL_HOST = "https://vorlenix-applications-delivery.s3.ap-northeast-1.amazonaws.com";

// Loads the settings from a made-up environment whose files live in a scratch folder.
class S3ConfigTest : public testing::Test {
 protected:
  // Points HOME and both AWS file variables into the scratch folder, so the loader never reads the
  // real user's files. Tests that clear env_ call SetUp again to restore these three entries.
  void SetUp() override {
    env_["HOME"] = (scratch_ / "home").string();
    env_["AWS_CONFIG_FILE"] = (scratch_ / "config").string();
    env_["AWS_SHARED_CREDENTIALS_FILE"] = (scratch_ / "credentials").string();
  }

  void write(const std::string& name, const std::string& text) {
    // Binary mode writes the text as given, with no newline translation on any platform.
    std::ofstream(scratch_ / name, std::ios::binary) << text;
  }

  vl::Result<S3ClientConfig> load() {
    return vl::load_s3_config(
        [this](const std::string& name) -> std::optional<std::string> {
          auto found = env_.find(name);
          if (found == env_.end()) return std::nullopt;
          return found->second;
        },
        BUCKET, REGION, "0.1.11");
  }

  // On failure this records a test error but still returns a default S3ClientConfig, so the
  // calling test keeps running and reports its own checks.
  S3ClientConfig loaded() {
    auto config = load();
    EXPECT_TRUE(config.has_value()) << config.error().message;
    return config.value_or(S3ClientConfig{});
  }

  ScratchDir scratch_;
  std::map<std::string, std::string> env_;
};

TEST_F(S3ConfigTest, WithoutSettingsTheClientUsesTheBucketsVirtualHostAndThreeStandardAttempts) {
  auto config = loaded();
  EXPECT_EQ(config.endpoint, VIRTUAL_HOST);
  EXPECT_FALSE(config.path_style);
  EXPECT_EQ(config.max_attempts, 3);
  EXPECT_EQ(config.user_agent, "vorlenix-launcher-alpha/0.1.11");
  EXPECT_FALSE(config.ca_file.has_value());
}

// Neither the region variables nor any credentials move the endpoint out of the REGION passed to
// the loader.
TEST_F(S3ConfigTest, RegionAndCredentialsFromAnywhereLeaveTheEndpointInTheFixedRegion) {
  env_["AWS_REGION"] = "us-west-2";
  env_["AWS_DEFAULT_REGION"] = "eu-central-1";
  env_["AWS_ACCESS_KEY_ID"] = "AKIAEXAMPLE";
  env_["AWS_SECRET_ACCESS_KEY"] = "secret";
  write("config", "[default]\nregion = us-east-2\n");
  write("credentials", "[default]\naws_access_key_id = AKIAOTHER\naws_secret_access_key = x\n");
  EXPECT_EQ(loaded().endpoint, VIRTUAL_HOST);
}

TEST_F(S3ConfigTest, FipsAndDualStackSettingsPickTheEndpointForm) {
  struct Case {
    std::optional<std::string> fips, dualstack;
    std::string endpoint;
  } cases[] = {
      {"true", std::nullopt, "https://vorlenix-applications-delivery.s3-fips.ap-northeast-1.amazonaws.com"},
      {std::nullopt, "TRUE", "https://vorlenix-applications-delivery.s3.dualstack.ap-northeast-1.amazonaws.com"},
      {"true", "true", "https://vorlenix-applications-delivery.s3-fips.dualstack.ap-northeast-1.amazonaws.com"},
      {"false", "false", VIRTUAL_HOST},
      {"yes", std::nullopt, VIRTUAL_HOST},  // not a boolean: as if not given
  };
  // Both variables are erased each round so a value from the previous case cannot leak into the
  // next one.
  for (const auto& c : cases) {
    env_.erase("AWS_USE_FIPS_ENDPOINT");
    env_.erase("AWS_USE_DUALSTACK_ENDPOINT");
    if (c.fips) env_["AWS_USE_FIPS_ENDPOINT"] = *c.fips;
    if (c.dualstack) env_["AWS_USE_DUALSTACK_ENDPOINT"] = *c.dualstack;
    EXPECT_EQ(loaded().endpoint, c.endpoint) << c.fips.value_or("-") << " " << c.dualstack.value_or("-");
  }
  // The same two switches are also honoured when read from the default profile, once the
  // environment is reset to only the scratch paths.
  env_.clear();
  SetUp();
  write("config", "[default]\nuse_fips_endpoint = true\nuse_dualstack_endpoint = true\n");
  EXPECT_EQ(loaded().endpoint, "https://vorlenix-applications-delivery.s3-fips.dualstack.ap-northeast-1.amazonaws.com");
}

// With AWS_PROFILE=work the "profile work" section replaces default. The trailing "; five tries"
// is stripped, so max_attempts reads 5, and the app id is appended as " app/<id>".
TEST_F(S3ConfigTest, TheEnvironmentComesBeforeTheProfileNamedByAwsProfile) {
  write("config",
        "# shared settings\n"
        "[default]\nmax_attempts = 7\n"
        "[profile work]\n"
        "max_attempts = 5 ; five tries\n"
        "retry_mode = adaptive\n"
        "sdk_ua_app_id = catalogue-viewer\n");
  env_["AWS_PROFILE"] = "work";
  auto config = loaded();
  EXPECT_EQ(config.max_attempts, 5);
  EXPECT_EQ(config.user_agent, "vorlenix-launcher-alpha/0.1.11 app/catalogue-viewer");

  env_["AWS_MAX_ATTEMPTS"] = "2";
  env_["AWS_RETRY_MODE"] = "legacy";
  // Carriage return, line feed, colon and space each become '-', so "line\r\nX-Injected: 1" turns
  // into "line--X-Injected--1".
  env_["AWS_SDK_UA_APP_ID"] = "line\r\nX-Injected: 1";
  config = loaded();
  EXPECT_EQ(config.max_attempts, 2);
  EXPECT_EQ(config.user_agent, "vorlenix-launcher-alpha/0.1.11 app/line--X-Injected--1");

  // With no AWS_PROFILE the default section applies and gives 7.
  env_.erase("AWS_PROFILE");
  env_.erase("AWS_MAX_ATTEMPTS");
  EXPECT_EQ(loaded().max_attempts, 7);
}

TEST_F(S3ConfigTest, TheCredentialsFileAndDefaultFilesUnderHomeAreRead) {
  // Credentials-file sections are named without the "profile " prefix that the config file uses.
  write("credentials", "[work]\nmax_attempts = 4\n");
  env_["AWS_PROFILE"] = "work";
  EXPECT_EQ(loaded().max_attempts, 4);

  // Once the file variables are gone, the loader falls back to .aws/config under HOME.
  env_.erase("AWS_CONFIG_FILE");
  env_.erase("AWS_SHARED_CREDENTIALS_FILE");
  std::filesystem::create_directories(scratch_ / "home/.aws");
  write("home/.aws/config", "[profile work]\nretry_mode = adaptive\nmax_attempts = 6\n");
  auto config = loaded();
  EXPECT_EQ(config.max_attempts, 6);
}

// max_attempts must be a whole number of at least 1 that fits its type, and retry_mode must be a
// known name. Case and surrounding spaces are ignored, as "Standard" and " Adaptive " pass.
TEST_F(S3ConfigTest, AnInvalidRetrySettingIsRefused) {
  struct Case {
    std::string variable, value;
  } cases[] = {
      {"AWS_MAX_ATTEMPTS", "0"},      {"AWS_MAX_ATTEMPTS", "-1"},   {"AWS_MAX_ATTEMPTS", "three"},
      {"AWS_MAX_ATTEMPTS", "3x"},     {"AWS_MAX_ATTEMPTS", "1.5"},  {"AWS_MAX_ATTEMPTS", "99999999999999999999"},
      {"AWS_RETRY_MODE", "fast"},     {"AWS_RETRY_MODE", "standard2"},
  };
  for (const auto& c : cases) {
    env_[c.variable] = c.value;
    EXPECT_FALSE(load().has_value()) << c.variable << "=" << c.value;
    env_.erase(c.variable);
  }
  write("config", "[default]\nretry_mode = never\n");
  EXPECT_FALSE(load().has_value());
  write("config", "[default]\nmax_attempts = 0\n");
  EXPECT_FALSE(load().has_value());
  write("config", "[default]\nmax_attempts = 1\nretry_mode = Standard\n");
  EXPECT_TRUE(load().has_value());
  // The mode is checked where it is read from: the environment before the profile.
  env_["AWS_RETRY_MODE"] = "never";
  EXPECT_FALSE(load().has_value());
  // An invalid profile mode is not an error while the environment supplies a valid one.
  write("config", "[default]\nretry_mode = never\n");
  env_["AWS_RETRY_MODE"] = " Adaptive ";
  EXPECT_TRUE(load().has_value());
}

// Precedence from lowest to highest is the profile's endpoint_url, the s3 entry in the section
// named by services, AWS_ENDPOINT_URL, then AWS_ENDPOINT_URL_S3. A trailing slash is removed, and
// any override turns on path-style addressing.
TEST_F(S3ConfigTest, AnEndpointOverrideIsAddressedPathStyleInItsOrderOfPrecedence) {
  write("config",
        "[default]\n"
        "endpoint_url = http://127.0.0.1:4/\n"
        "services = local\n"
        "[services local]\n"
        "s3 =\n"
        "  endpoint_url = http://127.0.0.1:3\n");
  auto config = loaded();
  EXPECT_EQ(config.endpoint, "http://127.0.0.1:3");
  EXPECT_TRUE(config.path_style);

  env_["AWS_ENDPOINT_URL"] = "http://127.0.0.1:2/";
  EXPECT_EQ(loaded().endpoint, "http://127.0.0.1:2");
  env_["AWS_ENDPOINT_URL_S3"] = "https://127.0.0.1:1";
  EXPECT_EQ(loaded().endpoint, "https://127.0.0.1:1");

  // The ignore flag discards every configured override and returns to the virtual host with
  // path-style off.
  env_["AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"] = "true";
  config = loaded();
  EXPECT_EQ(config.endpoint, VIRTUAL_HOST);
  EXPECT_FALSE(config.path_style);

  env_.clear();
  SetUp();
  // The same ignore flag is honoured when it comes from the profile.
  write("config", "[default]\nendpoint_url = http://127.0.0.1:4\nignore_configured_endpoint_urls = true\n");
  EXPECT_EQ(loaded().endpoint, VIRTUAL_HOST);
  write("config", "[default]\nendpoint_url = http://127.0.0.1:4\n");
  EXPECT_EQ(loaded().endpoint, "http://127.0.0.1:4");
}

TEST_F(S3ConfigTest, SslCertFileNamesTheTrustedBundleAndTestsMayShortenTheTimeBounds) {
  env_["SSL_CERT_FILE"] = "/tmp/bundle.pem";
  // Both timeouts are given in milliseconds.
  env_["VORLENIX_S3_STALL_TIMEOUT_MS"] = "1500";
  env_["VORLENIX_S3_COLLECTED_TIMEOUT_MS"] = "2500";
  auto config = loaded();
  EXPECT_EQ(config.ca_file, "/tmp/bundle.pem");
  EXPECT_EQ(config.stall_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(config.collected_timeout, std::chrono::milliseconds(2500));
}

// Inner spaces in "[ profile a ]" are trimmed and CRLF endings are accepted. Lines indented by
// spaces or a tab after "s3 =" become sub-properties until the first unindented line. A stray line
// without '=' does not stop parsing, and a '#' inside a value is kept.
TEST(AwsProfileFileTest, SectionsPropertiesAndIndentedSubSections) {
  auto file = vl::parse_profile_file(
      "; comment\n"
      "[ profile a ]\r\n"
      "key=value with spaces\r\n"
      "s3 =\n"
      "    endpoint_url = http://x\n"
      "\taddressing_style = path\n"
      "after = 1\n"
      "orphan line\n"
      "[default]\n"
      "url = http://h/#fragment\n");
  ASSERT_TRUE(file.contains("profile a"));
  const auto& a = file.at("profile a");
  EXPECT_EQ(a.get("key"), "value with spaces");
  EXPECT_EQ(a.get("s3", "endpoint_url"), "http://x");
  EXPECT_EQ(a.get("s3", "addressing_style"), "path");
  EXPECT_EQ(a.get("after"), "1");
  EXPECT_EQ(file.at("default").get("url"), "http://h/#fragment");
}

}  // namespace
