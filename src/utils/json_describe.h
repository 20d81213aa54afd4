#pragma once
// How the JSON readers describe a value of the wrong type in their messages:
// null, boolean `true`, integer `5`, floating point `1.5`, string "abc", sequence, map.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vl {

std::string describe_json_value(const nlohmann::json& value);
// The kind alone (null, boolean, integer, floating point, string, sequence, map), for messages
// about values that may hold a secret.
std::string describe_json_kind(const nlohmann::json& value);
// A float as the messages show it: shortest round-trip digits, fixed notation, always with a
// decimal point ("5.0", "1.5", "100000000000000000000.0").
std::string format_float_for_message(double value);
// A string between double quotes with \" \\ \n \r \t and \u{..} escapes for other controls.
std::string quote_for_message(std::string_view text);

}  // namespace vl
