#include "utils/json_text.h"

namespace vl {

namespace {

// nlohmann's texts start with an exception tag ("[json.exception.parse_error.101] ") and may end
// with the token last read.
std::string reader_text(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (auto last_read = text.find("; last read:"); last_read != std::string_view::npos) text = text.substr(0, last_read);
  return std::string(text);
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<nlohmann::json> parse_json_text(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
  // nlohmann skips a byte order mark; only JSON white space may come before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("parse error at line 1, column 1: a byte order mark is not JSON");
  try {
    return nlohmann::json::parse(text, callback);
  } catch (const nlohmann::json::exception& e) {
    return fail(reader_text(e));
  }
}

}  // namespace vl
