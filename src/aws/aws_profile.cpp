#include "aws/aws_profile.h"

#include <fstream>
#include <sstream>

#include "utils/text.h"

namespace vl {

namespace {

// Blanks around names and values; a carriage return is one too, for files with CRLF line ends.
constexpr std::string_view BLANKS = " \t\r";

bool is_comment(std::string_view trimmed) { return trimmed.starts_with('#') || trimmed.starts_with(';'); }

// A value may end in a comment that a blank separates from it.
std::string_view strip_inline_comment(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
      return trim(value.substr(0, i), BLANKS);
    }
  }
  return value;
}

std::optional<std::string> read_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

void overlay(ProfileSection& base, const ProfileSection& top) {
  for (const auto& [key, value] : top.properties) base.properties[key] = value;
  for (const auto& [name, values] : top.sub_sections)
    for (const auto& [key, value] : values) base.sub_sections[name][key] = value;
}

}  // namespace

std::optional<std::string> ProfileSection::get(std::string_view key) const {
  auto found = properties.find(std::string(key));
  if (found == properties.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> ProfileSection::get(std::string_view sub_section, std::string_view key) const {
  auto section = sub_sections.find(std::string(sub_section));
  if (section == sub_sections.end()) return std::nullopt;
  auto found = section->second.find(std::string(key));
  if (found == section->second.end()) return std::nullopt;
  return found->second;
}

ProfileFile parse_profile_file(std::string_view text) {
  ProfileFile file;
  ProfileSection* section = nullptr;
  std::string open_sub_section;  // the property whose indented lines are being read

  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    auto trimmed = trim(line, BLANKS);
    if (trimmed.empty() || is_comment(trimmed)) continue;

    if (trimmed.starts_with('[')) {
      open_sub_section.clear();
      auto close = trimmed.find(']');
      section = close == std::string_view::npos ? nullptr
                                                : &file[std::string(trim(trimmed.substr(1, close - 1), BLANKS))];
      continue;
    }
    if (!section) continue;

    auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = std::string(trim(trimmed.substr(0, eq), BLANKS));
    auto value = strip_inline_comment(trim(trimmed.substr(eq + 1), BLANKS));
    const bool indented = line.starts_with(' ') || line.starts_with('\t');

    if (indented && !open_sub_section.empty()) {
      section->sub_sections[open_sub_section][key] = std::string(value);
    } else if (value.empty()) {
      open_sub_section = key;
      section->sub_sections[key];
    } else {
      open_sub_section.clear();
      section->properties[key] = std::string(value);
    }
  }
  return file;
}

ProfileSettings read_profile(const std::string& config_path, const std::string& credentials_path,
                             const std::string& name) {
  ProfileFile config = parse_profile_file(read_file(config_path).value_or(""));
  ProfileFile credentials = parse_profile_file(read_file(credentials_path).value_or(""));

  ProfileSettings settings;
  if (auto found = config.find("profile " + name); found != config.end()) {
    settings.profile = found->second;
  } else if (name == "default") {
    if (auto plain = config.find("default"); plain != config.end()) settings.profile = plain->second;
  }
  if (auto found = credentials.find(name); found != credentials.end()) overlay(settings.profile, found->second);

  if (auto services = settings.profile.get("services")) {
    if (auto found = config.find("services " + *services); found != config.end()) settings.services = found->second;
  }
  return settings;
}

}  // namespace vl
