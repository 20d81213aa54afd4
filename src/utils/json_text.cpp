#include "utils/json_text.h"

#include <algorithm>

namespace vl {

namespace {

// nlohmann's texts start with an exception tag ("[json.exception.parse_error.101] ") and may end
// with the token last read, or quote the number that overflowed.
std::string reader_text(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (auto last_read = text.find("; last read:"); last_read != std::string_view::npos) text = text.substr(0, last_read);
  if (auto quoted = text.find(" parsing '"); quoted != std::string_view::npos) text = text.substr(0, quoted);
  return std::string(text);
}

// Where the reader stood on the NUL at `at`, in its own terms: lines counted by line feeds,
// columns from 1.
std::string nul_text(std::string_view text, std::size_t at) {
  const auto before = text.substr(0, at);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto line_start = before.rfind('\n');
  const auto column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": a NUL byte is not JSON";
}

}  // namespace

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text_in_order(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<nlohmann::json> parse_json_text(std::string_view text) {
  // nlohmann skips a byte order mark; only JSON white space may come before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("parse error at line 1, column 1: a byte order mark is not JSON");
  // nlohmann takes a NUL outside a string for the end of the input, so a value followed by a NUL
  // and anything at all would pass: once the reader has got as far as the first NUL, that NUL is
  // the error.
  const auto nul = text.find('\0');
  try {
    auto value = nlohmann::json::parse(text);
    if (nul != std::string_view::npos) return fail(nul_text(text, nul));
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    if (nul != std::string_view::npos && e.byte > nul) return fail(nul_text(text, nul));
    return fail(reader_text(e));
  } catch (const nlohmann::json::exception& e) {
    return fail(reader_text(e));
  }
}

}  // namespace vl
