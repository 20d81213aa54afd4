#pragma once
// JSON text to and from value trees, with the texts that the launcher's errors carry.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/error.h"

namespace vl {

// Compact JSON text of a value: no white space, the shortest escapes (\u00xx in lower case for
// the controls without a short one), DEL, the solidus and UTF-8 as they are. Strings from outside
// may hold invalid UTF-8: each invalid byte comes out as U+FFFD instead of failing the whole text.
std::string json_text(const nlohmann::json& value);
// The same for a value whose members keep the order they were set in (the records' text forms).
std::string json_text_in_order(const nlohmann::ordered_json& value);

// Exactly one JSON value, with only JSON white space around it (a byte order mark is refused, and
// a NUL anywhere is an error, never the end of the input). The error is the reader's position and
// fault ("parse error at line 1, column 2: ..."), never the text it last read or a number it
// could not hold: that may be a piece of a secret.
Result<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace vl
