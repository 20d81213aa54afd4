#include "utils/strict_json_reader.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "utils/error.h"
#include "utils/json_describe.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace vl {

namespace {

// Big enough to keep the system calls few, small enough not to matter next to the record.
constexpr std::size_t FILE_BLOCK_SIZE = 64 * 1024;

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// For a number that does not fit a double: whether it is too large (rather than too small).
// Only the decimal exponent of its first significant digit matters, and that lies far beyond
// +308 or below -324, so a saturating count is enough.
bool is_too_large(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  long long leading_position = 0;  // power of ten of the first significant digit, before the exponent
  bool found = false;
  long long integer_digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    if (!found && text[i] != '0') {
      found = true;
      leading_position = -integer_digits;  // fixed up below once the count is known
    }
    ++integer_digits;
    ++i;
  }
  if (found) leading_position += integer_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    long long fraction_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      ++fraction_digits;
      if (!found && text[i] != '0') {
        found = true;
        leading_position = -fraction_digits;
      }
      ++i;
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    while (i < text.size() && is_digit(text[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return leading_position + exponent > 0;
}

}  // namespace

StrictJsonReader::StrictJsonReader(std::string_view bytes)
    : window_begin_(reinterpret_cast<const unsigned char*>(bytes.data())),
      cursor_(window_begin_),
      window_end_(window_begin_ + bytes.size()) {}

StrictJsonReader::StrictJsonReader(std::FILE* file) : file_(file), block_(FILE_BLOCK_SIZE) {}

int StrictJsonReader::refill() {
  if (!file_ || file_done_) return END;
  window_offset_ = offset();
  const std::size_t got = std::fread(block_.data(), 1, block_.size(), file_);
  const int read_errno = errno;
  if (got == 0 || std::feof(file_) || std::ferror(file_)) file_done_ = true;
  if (std::ferror(file_)) read_error_ = Error{system_error_text(read_errno ? read_errno : EIO)};
  window_begin_ = cursor_ = block_.data();
  window_end_ = block_.data() + got;
  return got == 0 ? END : *cursor_;
}

int StrictJsonReader::peek_past_whitespace() {
  for (;;) {
    const int c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    advance();
  }
}

Error StrictJsonReader::error(std::string_view text) const {
  return Error{std::string(text) + " at line " + std::to_string(line_) + " column " +
               std::to_string(offset() - line_start_)};
}

Result<std::string> StrictJsonReader::read_string() {
  std::string text;
  if (auto scanned = scan_string(&text); !scanned) return std::unexpected(scanned.error());
  return text;
}

// Reads a string whose opening quotation mark is the next byte; `out` (when given) receives its
// content with the escapes decoded. The content must be well-formed UTF-8.
Result<void> StrictJsonReader::scan_string(std::string* out) {
  advance();
  for (;;) {
    const unsigned char* plain = cursor_;
    while (plain != window_end_ && *plain >= 0x20 && *plain < 0x80 && *plain != '"' && *plain != '\\') ++plain;
    if (out) out->append(reinterpret_cast<const char*>(cursor_), static_cast<std::size_t>(plain - cursor_));
    cursor_ = plain;  // no line feed among them, so the line count stands

    const int c = peek();
    if (c == END) return std::unexpected(error(EOF_STRING));
    if (c == '"') {
      advance();
      return {};
    }
    if (c < 0x20) return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c < 0x80 && c != '\\') continue;  // the run went on past the end of the block
    advance();
    auto step = c == '\\' ? read_escape(out) : read_utf8_tail(static_cast<unsigned char>(c), out);
    if (!step) return step;
  }
}

Result<void> StrictJsonReader::read_escape(std::string* out) {
  const int c = peek();
  if (c == END) return std::unexpected(error(EOF_STRING));
  advance();
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  if (simple) {
    if (out) *out += simple;
    return {};
  }
  auto unit = read_hex4();
  if (!unit) return std::unexpected(unit.error());
  unsigned code_point = *unit;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    return std::unexpected(error("lone trailing surrogate in hex escape"));
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    for (const int expected : {'\\', 'u'}) {
      const int next = peek();
      if (next == END) return std::unexpected(error(EOF_STRING));
      if (next != expected) return std::unexpected(error("lone leading surrogate in hex escape"));
      advance();
    }
    auto low = read_hex4();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
  }
  if (out) append_utf8(*out, static_cast<char32_t>(code_point));
  return {};
}

Result<unsigned> StrictJsonReader::read_hex4() {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = peek();
    if (c == END) return std::unexpected(error(EOF_STRING));
    advance();
    const int digit = hex_digit_value(static_cast<char>(c));
    if (digit < 0) return std::unexpected(error("invalid escape"));
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// The continuation bytes of one multi-byte UTF-8 sequence, refusing overlong forms, surrogates and
// code points above U+10FFFF.
Result<void> StrictJsonReader::read_utf8_tail(unsigned char lead, std::string* out) {
  int tail = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    tail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    tail = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    tail = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::unexpected(error("invalid unicode code point"));
  }
  if (out) *out += static_cast<char>(lead);
  for (int i = 0; i < tail; ++i) {
    const int c = peek();
    if (c == END) return std::unexpected(error(EOF_STRING));
    if (c < low || c > high) return std::unexpected(error("invalid unicode code point"));
    advance();
    if (out) *out += static_cast<char>(c);
    low = 0x80;
    high = 0xBF;
  }
  return {};
}

Result<NumberToken> StrictJsonReader::read_number() {
  NumberToken number;
  int c = peek();
  if (c == '-') {
    number.negative = true;
    number.text += '-';
    advance();
    c = peek();
  }
  if (c == '0') {
    number.text += '0';
    advance();
    if (is_digit(peek())) {
      advance();
      return std::unexpected(error("invalid number"));
    }
  } else if (auto digits = expect_digits(number); !digits) {
    return std::unexpected(digits.error());
  }
  if (peek() == '.') {
    number.integral = false;
    number.text += '.';
    advance();
    if (auto digits = expect_digits(number); !digits) return std::unexpected(digits.error());
  }
  c = peek();
  if (c == 'e' || c == 'E') {
    number.integral = false;
    number.text += static_cast<char>(c);
    advance();
    c = peek();
    if (c == '+' || c == '-') {
      number.text += static_cast<char>(c);
      advance();
    }
    if (auto digits = expect_digits(number); !digits) return std::unexpected(digits.error());
  }
  return number;
}

// One or more digits.
Result<void> StrictJsonReader::expect_digits(NumberToken& number) {
  int c = peek();
  if (c == END) return std::unexpected(error(EOF_VALUE));
  if (!is_digit(c)) {
    advance();
    return std::unexpected(error("invalid number"));
  }
  while (is_digit(c)) {
    number.text += static_cast<char>(c);
    advance();
    c = peek();
  }
  return {};
}

Result<NumberValue> StrictJsonReader::number_value(const NumberToken& number) {
  const char* first = number.text.data();
  const char* last = first + number.text.size();
  if (number.integral && !number.negative) {
    std::uint64_t value = 0;
    if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc{} && end == last) {
      return NumberValue{NumberValue::Kind::unsigned_integer, value, static_cast<double>(value)};
    }
  } else if (number.integral && number.text != "-0") {
    // Named by its text, so one below the signed 64-bit range is still the integer as written.
    return NumberValue{NumberValue::Kind::negative_integer};
  }
  // Minus zero, fractions, exponents and integers above 2^64 - 1 are floating point.
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    if (is_too_large(number.text)) return std::unexpected(error("number out of range"));
    value = number.negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || end != last) {
    return std::unexpected(error("invalid number"));
  }
  return NumberValue{NumberValue::Kind::floating_point, 0, value};
}

Result<StrictJsonReader::Literal> StrictJsonReader::read_keyword() {
  const int first = peek();
  const std::string_view word = first == 'n' ? "null" : first == 't' ? "true" : "false";
  for (const char expected : word) {
    const int c = peek();
    if (c == END) return std::unexpected(error(EOF_VALUE));
    advance();
    if (c != static_cast<unsigned char>(expected)) return std::unexpected(error("invalid literal"));
  }
  return first == 'n' ? Literal::null : first == 't' ? Literal::true_value : Literal::false_value;
}

Result<std::string> StrictJsonReader::describe_value() {
  const int c = peek_past_whitespace();
  if (c == END) return std::unexpected(error(EOF_VALUE));
  if (c == '"') {
    auto text = read_string();
    if (!text) return std::unexpected(text.error());
    return "string " + quote_for_message(*text);
  }
  if (c == '-' || is_digit(c)) {
    auto number = read_number();
    if (!number) return std::unexpected(number.error());
    auto value = number_value(*number);
    if (!value) return std::unexpected(value.error());
    if (value->kind == NumberValue::Kind::floating_point) {
      return "floating point `" + format_float_for_message(value->float_value) + "`";
    }
    return "integer `" + number->text + "`";
  }
  if (c == 'n' || c == 't' || c == 'f') {
    auto literal = read_keyword();
    if (!literal) return std::unexpected(literal.error());
    if (*literal == Literal::null) return std::string("null");
    return std::string(*literal == Literal::true_value ? "boolean `true`" : "boolean `false`");
  }
  advance();
  if (c == '[') return std::string("sequence");
  if (c == '{') return std::string("map");
  return std::unexpected(error("expected value"));
}

Error StrictJsonReader::invalid_type(std::string_view expected) {
  auto found = describe_value();
  if (!found) return found.error();
  return error("invalid type: " + *found + ", expected " + std::string(expected));
}

// A member's key and its ":", after "{" or ",".
Result<void> StrictJsonReader::skip_member_key() {
  int c = peek_past_whitespace();
  if (c == END) return std::unexpected(error(EOF_OBJECT));
  if (c != '"') {
    advance();
    return std::unexpected(error("key must be a string"));
  }
  if (auto key = scan_string(nullptr); !key) return key;
  c = peek_past_whitespace();
  if (c == END) return std::unexpected(error(EOF_OBJECT));
  advance();
  if (c != ':') return std::unexpected(error("expected `:`"));
  return {};
}

// Walks one value of any shape and depth with a stack of the open containers instead of
// recursion, checking it as strictly as the record itself.
Result<void> StrictJsonReader::skip_value() {
  std::vector<char> open;  // '[' or '{' for each container entered
  for (;;) {
    // A value is due here.
    int c = peek_past_whitespace();
    bool value_done = true;
    switch (c) {
      case END: return std::unexpected(error(EOF_VALUE));
      case '"': {
        if (auto s = scan_string(nullptr); !s) return s;
        break;
      }
      case 'n':
      case 't':
      case 'f': {
        if (auto word = read_keyword(); !word) return std::unexpected(word.error());
        break;
      }
      case '[':
        advance();
        if (peek_past_whitespace() == ']') {
          advance();
        } else {
          open.push_back('[');
          value_done = false;
        }
        break;
      case '{':
        advance();
        c = peek_past_whitespace();
        if (c == '}') {
          advance();
          break;
        }
        if (auto key = skip_member_key(); !key) return key;
        open.push_back('{');
        value_done = false;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (auto number = read_number(); !number) return std::unexpected(number.error());
          break;
        }
        advance();
        return std::unexpected(error("expected value"));
    }
    if (!value_done) continue;

    // Close every container that ends here; stop at the next element or member.
    bool next_value = false;
    while (!open.empty() && !next_value) {
      const bool in_list = open.back() == '[';
      c = peek_past_whitespace();
      if (c == END) return std::unexpected(error(in_list ? EOF_LIST : EOF_OBJECT));
      advance();
      if (c == (in_list ? ']' : '}')) {
        open.pop_back();
        continue;
      }
      if (c != ',') return std::unexpected(error(in_list ? "expected `,` or `]`" : "expected `,` or `}`"));
      c = peek_past_whitespace();
      if (c == (in_list ? ']' : '}')) {
        advance();
        return std::unexpected(error("trailing comma"));
      }
      if (!in_list) {
        if (auto key = skip_member_key(); !key) return key;
      }
      next_value = true;
    }
    if (!next_value) return {};
  }
}

}  // namespace vl
