#pragma once
// The shared AWS configuration and credentials files: the settings of one profile, as the
// standard configuration loader reads them. Reading never fails: a missing or unreadable file
// simply holds no settings.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

// One section of a profile file. A property whose value is empty and whose following lines are
// indented ("s3 =\n  endpoint_url = ...") is a sub-section.
struct ProfileSection {
  std::map<std::string, std::string> properties;
  std::map<std::string, std::map<std::string, std::string>> sub_sections;

  std::optional<std::string> get(std::string_view key) const;
  std::optional<std::string> get(std::string_view sub_section, std::string_view key) const;
};

// Every section of a file by its header as written between the brackets, trimmed
// ("default", "profile work", "services local").
using ProfileFile = std::map<std::string, ProfileSection>;

ProfileFile parse_profile_file(std::string_view text);

struct ProfileSettings {
  ProfileSection profile;                  // config-file section merged with the credentials file's
  std::optional<ProfileSection> services;  // the "[services NAME]" section the profile names
};

// The profile `name` from the two files: "[profile NAME]" (or "[default]" for the default
// profile) of the config file, overlaid by "[NAME]" of the credentials file.
ProfileSettings read_profile(const std::string& config_path, const std::string& credentials_path,
                             const std::string& name);

}  // namespace vl
