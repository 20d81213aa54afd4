#include "utils/json_describe.h"

#include <charconv>
#include <cstdio>

namespace vl {

std::string format_float_for_message(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = ec == std::errc{} ? std::string(buffer, end) : std::to_string(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Type::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float: return "floating point `" + format_float_for_message(value.get<double>()) + "`";
    case Type::string: return "string " + quote_for_message(value.get_ref<const std::string&>());
    case Type::array: return "sequence";
    case Type::object: return "map";
    default: return "byte array";
  }
}

std::string describe_json_kind(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return "boolean";
    case Type::number_integer:
    case Type::number_unsigned: return "integer";
    case Type::number_float: return "floating point";
    case Type::string: return "string";
    case Type::array: return "sequence";
    case Type::object: return "map";
    default: return "byte array";
  }
}

}  // namespace vl
