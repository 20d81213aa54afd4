// PROTOTYPE: the record readers on nlohmann's SAX parser. The parser checks the JSON syntax and
// hands out events; a handler with a stack of frames checks the record shapes; an input that
// counts lines and columns as the lexer takes each byte gives the positions. Where the lexer has
// read further than the strict reader would have (one byte past a number, a whole token where only
// its first byte decides) the position is taken back from what the input remembers.
#include "app/sax_record_reader.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_describe.h"

namespace vl {

namespace {

constexpr std::size_t FILE_BLOCK_SIZE = 64 * 1024;

bool is_whitespace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct Position {
  std::uint64_t offset = 0;
  std::uint64_t line = 1;
  std::uint64_t line_start = 0;
};

// The bytes of a buffer, or of a file read in blocks, counted as they are taken.
class Source {
 public:
  explicit Source(std::string_view bytes)
      : cursor_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(cursor_ + bytes.size()) {}
  explicit Source(std::FILE* file) : file_(file), block_(FILE_BLOCK_SIZE) {}

  bool at_end() {
    if (cursor_ != end_ || refill()) return false;
    eof_hit_ = true;
    return true;
  }
  unsigned char peek() const { return *cursor_; }
  void consume() {
    previous_ = position_;
    const unsigned char c = *cursor_++;
    history_ = (history_ << 8) | c;
    ++position_.offset;
    if (c == '\n') {
      ++position_.line;
      position_.line_start = position_.offset;
    }
  }
  // The byte taken `i` bytes before the last one (0: the last one), for i below 8.
  unsigned char back(int i) const { return static_cast<unsigned char>(history_ >> (8 * i)); }
  const Position& position() const { return position_; }
  const Position& previous() const { return previous_; }
  bool eof_hit() const { return eof_hit_; }
  const std::optional<Error>& read_error() const { return read_error_; }

 private:
  bool refill() {
    if (!file_ || file_done_) return false;
    const std::size_t got = std::fread(block_.data(), 1, block_.size(), file_);
    const int read_errno = errno;
    if (got == 0 || std::feof(file_) || std::ferror(file_)) file_done_ = true;
    if (std::ferror(file_)) read_error_ = Error{std::strerror(read_errno ? read_errno : EIO)};
    cursor_ = block_.data();
    end_ = cursor_ + got;
    return got != 0;
  }

  const unsigned char* cursor_ = nullptr;
  const unsigned char* end_ = nullptr;
  Position position_;
  Position previous_;
  std::uint64_t history_ = 0;
  bool eof_hit_ = false;
  std::FILE* file_ = nullptr;
  std::vector<unsigned char> block_;
  bool file_done_ = false;
  std::optional<Error> read_error_;
};

// The input adapter: nlohmann reads an iterator range byte by byte, comparing with the end first.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;
  explicit SourceIterator(Source* source) : source_(source) {}
  char operator*() const { return static_cast<char>(source_->peek()); }
  SourceIterator& operator++() {
    source_->consume();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    source_->consume();
    return before;
  }
  bool operator==(const SourceIterator& other) const { return at_end() == other.at_end(); }
  bool operator!=(const SourceIterator& other) const { return !(*this == other); }

 private:
  bool at_end() const { return !source_ || source_->at_end(); }
  Source* source_ = nullptr;
};

// ---- the record forms ---------------------------------------------------------------------------

enum class FieldType { string, size, list };
struct Form;

struct FieldSpec {
  std::string_view key;
  FieldType type;
  const Form* element = nullptr;  // list: the form of its records
  std::string* (*string_at)(void*) = nullptr;
  std::uint64_t* (*size_at)(void*) = nullptr;
  void* (*append)(void*) = nullptr;  // list: a new record at its end
};

struct Form {
  std::string_view expected;
  std::string_view element_count;
  std::vector<FieldSpec> fields;
};

template <class R, std::string R::*M>
std::string* string_of(void* record) {
  return &(static_cast<R*>(record)->*M);
}
template <class R, std::uint64_t R::*M>
std::uint64_t* size_of(void* record) {
  return &(static_cast<R*>(record)->*M);
}
template <class R, class E, std::vector<E> R::*M>
void* append_to(void* record) {
  return &(static_cast<R*>(record)->*M).emplace_back();
}

const Form APPLICATION_FILE{"struct ApplicationFile",
                            "struct ApplicationFile with 3 elements",
                            {
                                {"path", FieldType::string, nullptr, string_of<ApplicationFile, &ApplicationFile::path>},
                                {"sha256", FieldType::string, nullptr, string_of<ApplicationFile, &ApplicationFile::sha256>},
                                {"size", FieldType::size, nullptr, nullptr, size_of<ApplicationFile, &ApplicationFile::size>},
                            }};

const Form APPLICATION_VERSION{
    "struct ApplicationVersion",
    "struct ApplicationVersion with 3 elements",
    {
        {"version", FieldType::string, nullptr, string_of<ApplicationVersion, &ApplicationVersion::version>},
        {"files", FieldType::list, &APPLICATION_FILE, nullptr, nullptr,
         append_to<ApplicationVersion, ApplicationFile, &ApplicationVersion::files>},
        {"assets", FieldType::list, &APPLICATION_FILE, nullptr, nullptr,
         append_to<ApplicationVersion, ApplicationFile, &ApplicationVersion::assets>},
    }};

const Form APPLICATION_META{
    "struct ApplicationMeta",
    "struct ApplicationMeta with 4 elements",
    {
        {"id", FieldType::string, nullptr, string_of<ApplicationMeta, &ApplicationMeta::id>},
        {"display_name", FieldType::string, nullptr, string_of<ApplicationMeta, &ApplicationMeta::display_name>},
        {"latest_version", FieldType::string, nullptr, string_of<ApplicationMeta, &ApplicationMeta::latest_version>},
        {"versions", FieldType::list, &APPLICATION_VERSION, nullptr, nullptr,
         append_to<ApplicationMeta, ApplicationVersion, &ApplicationMeta::versions>},
    }};

const Form APPLICATION_LOCAL_META{
    "struct ApplicationLocalMeta",
    "struct ApplicationLocalMeta with 5 elements",
    {
        {"id", FieldType::string, nullptr, string_of<ApplicationLocalMeta, &ApplicationLocalMeta::id>},
        {"display_name", FieldType::string, nullptr,
         string_of<ApplicationLocalMeta, &ApplicationLocalMeta::display_name>},
        {"version", FieldType::string, nullptr, string_of<ApplicationLocalMeta, &ApplicationLocalMeta::version>},
        {"files", FieldType::list, &APPLICATION_FILE, nullptr, nullptr,
         append_to<ApplicationLocalMeta, ApplicationFile, &ApplicationLocalMeta::files>},
        {"assets", FieldType::list, &APPLICATION_FILE, nullptr, nullptr,
         append_to<ApplicationLocalMeta, ApplicationFile, &ApplicationLocalMeta::assets>},
    }};

// ---- the handler --------------------------------------------------------------------------------

constexpr int NO_FIELD = -1;
constexpr int OTHER_KEY = -2;

struct Frame {
  enum class Kind { object_record, array_record, list, skip } kind;
  const Form* form = nullptr;  // record: its form; list: the form of the record that owns it
  void* target = nullptr;      // record: the record; list: the record that owns it
  std::size_t field = 0;       // list: its field in the owner
  unsigned seen = 0;           // object_record
  int due = NO_FIELD;          // object_record: the field whose value comes next
  std::size_t next = 0;        // array_record: fields read; list: records read
  std::vector<char> open{};    // skip: '[' or '{' for each level
};

// What the next value must be.
struct Slot {
  enum class Kind { record, string_field, size_field, list_field, skip } kind;
  const Form* form = nullptr;  // record: its form; fields: the owner's form
  void* target = nullptr;      // record: the record to fill (nullptr: a new element of the list on top)
  std::size_t field = 0;
};

struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating_point } kind;
  std::uint64_t value = 0;
  double float_value = 0;
  std::string text;
  std::string describe() const {
    if (kind == Kind::floating_point) return "floating point `" + format_float_for_message(float_value) + "`";
    return "integer `" + text + "`";
  }
};

class RecordHandler {
 public:
  RecordHandler(Source& source, const Form& form, void* root) : source_(source), root_form_(form), root_(root) {}

  const std::optional<Error>& error() const { return error_; }

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`"); }
  bool number_unsigned(std::uint64_t value) {
    if (value == 0 && leading_zero_follows()) return fail(source_.position(), "invalid number");
    return number({Number::Kind::unsigned_integer, value, 0, std::to_string(value)});
  }
  bool number_integer(std::int64_t value) {
    if (value == 0) {  // only "-0" gives a signed zero event
      if (leading_zero_follows()) return fail(source_.position(), "invalid number");
      return number({Number::Kind::floating_point, 0, -0.0, "-0"});
    }
    return number({Number::Kind::negative_integer, 0, 0, std::to_string(value)});
  }
  bool number_float(double value, const std::string& text) {
    if (is_negative_integer_text(text)) return number({Number::Kind::negative_integer, 0, 0, text});
    return number({Number::Kind::floating_point, 0, value, text});
  }
  bool string(std::string& value) {
    after_number_ = false;
    const Slot slot = next_slot();
    switch (slot.kind) {
      case Slot::Kind::skip: return skipped_scalar();
      case Slot::Kind::string_field:
        *slot.form->fields[slot.field].string_at(slot.target) = std::move(value);
        return value_done();
      default: return type_error(slot, "string " + quote_for_message(value), source_.position());
    }
  }
  bool binary(nlohmann::json::binary_t&) { return fail(source_.position(), "binary"); }

  bool start_object(std::size_t) { return start_container('{'); }
  bool start_array(std::size_t) { return start_container('['); }

  bool key(std::string& key) {
    after_number_ = false;
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::skip) return true;
    std::size_t field = 0;
    while (field < top.form->fields.size() && top.form->fields[field].key != key) ++field;
    if (field == top.form->fields.size()) {
      top.due = OTHER_KEY;
      return true;
    }
    if (top.seen & (1u << field)) return fail(source_.position(), "duplicate field `" + key + "`");
    top.seen |= 1u << field;
    top.due = static_cast<int>(field);
    return true;
  }

  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& exception) {
    (void)position;  // counts a byte at the end of the input as read
    map_parse_error(token, exception.id, exception.what());
    return false;
  }

 private:
  static bool is_negative_integer_text(const std::string& text) {
    return text.starts_with('-') && text.find_first_of(".eE") == std::string::npos;
  }

  // "0" or "-0" directly followed by a digit: the lexer took the zero as a number of its own.
  bool leading_zero_follows() const { return !source_.eof_hit() && is_digit(source_.back(0)); }

  // Where a number ends: the lexer has read one byte past it unless the input ended.
  Position number_end() const { return source_.eof_hit() ? source_.position() : source_.previous(); }

  bool fail(const Position& at, const std::string& text) {
    if (!error_) {
      error_ = Error{text + " at line " + std::to_string(at.line) + " column " + std::to_string(at.offset - at.line_start)};
    }
    return false;
  }

  Slot next_slot() const {
    if (stack_.empty()) return {Slot::Kind::record, &root_form_, root_};
    const Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Kind::skip: return {Slot::Kind::skip};
      case Frame::Kind::list: return {Slot::Kind::record, top.form->fields[top.field].element, nullptr, top.field};
      case Frame::Kind::object_record:
        if (top.due == OTHER_KEY) return {Slot::Kind::skip};
        return field_slot(top, static_cast<std::size_t>(top.due));
      case Frame::Kind::array_record: return field_slot(top, top.next);
    }
    return {Slot::Kind::skip};
  }

  static Slot field_slot(const Frame& frame, std::size_t field) {
    switch (frame.form->fields[field].type) {
      case FieldType::string: return {Slot::Kind::string_field, frame.form, frame.target, field};
      case FieldType::size: return {Slot::Kind::size_field, frame.form, frame.target, field};
      case FieldType::list: return {Slot::Kind::list_field, frame.form, frame.target, field};
    }
    return {};
  }

  static std::string expected_text(const Slot& slot) {
    switch (slot.kind) {
      case Slot::Kind::record: return std::string(slot.form->expected);
      case Slot::Kind::string_field: return "a string";
      case Slot::Kind::size_field: return "u64";
      case Slot::Kind::list_field: return "a sequence";
      case Slot::Kind::skip: break;
    }
    return "";
  }

  bool type_error(const Slot& slot, const std::string& found, const Position& at) {
    return fail(at, "invalid type: " + found + ", expected " + expected_text(slot));
  }

  bool scalar(const std::string& description) {
    after_number_ = false;
    const Slot slot = next_slot();
    if (slot.kind == Slot::Kind::skip) return skipped_scalar();
    return type_error(slot, description, source_.position());
  }

  bool number(const Number& number) {
    after_number_ = true;
    const Slot slot = next_slot();
    if (slot.kind == Slot::Kind::skip) return skipped_scalar();
    if (slot.kind != Slot::Kind::size_field) return type_error(slot, number.describe(), number_end());
    switch (number.kind) {
      case Number::Kind::unsigned_integer:
        *slot.form->fields[slot.field].size_at(slot.target) = number.value;
        return value_done();
      case Number::Kind::negative_integer:
        return fail(number_end(), "invalid value: integer `" + number.text + "`, expected u64");
      case Number::Kind::floating_point: break;
    }
    return type_error(slot, number.describe(), number_end());
  }

  // A scalar inside a discarded value, or the whole discarded value of another key.
  bool skipped_scalar() {
    if (stack_.back().kind == Frame::Kind::skip) return true;
    return value_done();
  }

  bool start_container(char opener) {
    after_number_ = false;
    const Slot slot = next_slot();
    switch (slot.kind) {
      case Slot::Kind::skip:
        if (stack_.back().kind == Frame::Kind::skip) {
          stack_.back().open.push_back(opener);
        } else {
          Frame skip{Frame::Kind::skip};
          skip.open.push_back(opener);
          stack_.push_back(std::move(skip));
        }
        return true;
      case Slot::Kind::record: {
        void* target = slot.target;
        if (!target) {
          const Frame& list = stack_.back();
          target = list.form->fields[list.field].append(list.target);
        }
        Frame record{opener == '{' ? Frame::Kind::object_record : Frame::Kind::array_record, slot.form, target};
        stack_.push_back(std::move(record));
        return true;
      }
      case Slot::Kind::list_field:
        if (opener == '[') {
          stack_.push_back(Frame{Frame::Kind::list, slot.form, slot.target, slot.field});
          return true;
        }
        break;
      default: break;
    }
    return type_error(slot, opener == '[' ? "sequence" : "map", source_.position());
  }

  bool end_container() {
    after_number_ = false;
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Kind::skip:
        top.open.pop_back();
        if (!top.open.empty()) return true;
        break;
      case Frame::Kind::object_record:
        for (std::size_t field = 0; field < top.form->fields.size(); ++field) {
          if (!(top.seen & (1u << field))) {
            return fail(source_.position(), "missing field `" + std::string(top.form->fields[field].key) + "`");
          }
        }
        break;
      case Frame::Kind::array_record:
        if (top.next < top.form->fields.size()) {
          return fail(source_.position(), "invalid length " + std::to_string(top.next) + ", expected " +
                                              std::string(top.form->element_count));
        }
        break;
      case Frame::Kind::list: break;
    }
    stack_.pop_back();
    return value_done();
  }

  // A value is complete: the frame that asked for it moves on.
  bool value_done() {
    if (stack_.empty()) return true;
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Kind::object_record: top.due = NO_FIELD; return true;
      case Frame::Kind::list: ++top.next; return true;
      case Frame::Kind::skip: return true;
      case Frame::Kind::array_record:
        if (++top.next == top.form->fields.size()) return array_record_must_close();
        return true;
    }
    return true;
  }

  // After the last field of an array shape only "]" may come. The parser would read a further
  // element whole before anyone could object, so the bytes are looked at here, as far as an error
  // needs them; whitespace taken from under the lexer is whitespace it would have skipped.
  bool array_record_must_close() {
    if (after_number_ && !source_.eof_hit()) {
      const int pending = source_.back(0);  // the byte the lexer read past the number
      if (pending == ']') return true;
      if (pending == ',') return trailing_after_comma();
      if (!is_whitespace(pending)) return fail(source_.position(), "expected `,` or `]`");
    }
    while (!source_.at_end() && is_whitespace(source_.peek())) source_.consume();
    if (source_.at_end()) return true;  // the parser reports the end inside the list
    const int c = source_.peek();
    if (c == ']') return true;
    source_.consume();
    if (c == ',') return trailing_after_comma();
    return fail(source_.position(), "expected `,` or `]`");
  }

  bool trailing_after_comma() {
    while (!source_.at_end() && is_whitespace(source_.peek())) source_.consume();
    if (source_.at_end()) return fail(source_.position(), "EOF while parsing a list");
    const int c = source_.peek();
    source_.consume();
    return fail(source_.position(), c == ']' ? "trailing comma" : "trailing characters");
  }

  // ---- parse errors ----

  // The position just after the first byte of a token of `length` bytes whose last byte is the
  // last one taken, or the one before when the lexer read one past it. Only a failing last byte
  // can be a line feed, so the token starts on the line of the byte before its last.
  Position after_first_byte(bool one_past, std::uint64_t length) const {
    const Position& line = one_past || (!source_.eof_hit() && source_.back(0) == '\n') ? source_.previous() : source_.position();
    const std::uint64_t end = one_past ? source_.previous().offset : source_.position().offset;
    return {end - length + 1, line.line, line.line_start};
  }

  // The length of the literal whose mismatching byte (or the end of the input) stopped the lexer.
  std::uint64_t literal_length() const {
    const bool ended = source_.eof_hit();
    for (int k = ended ? 1 : 2; k <= 5; ++k) {
      const int start = source_.back(k - 1);
      const std::string_view word = start == 'n' ? "null" : start == 't' ? "true" : start == 'f' ? "false" : "";
      if (word.empty()) continue;
      const int matched = ended ? k : k - 1;  // bytes that match the word; a whole word is no error
      if (matched >= static_cast<int>(word.size())) continue;
      bool match = true;
      for (int i = 1; i < matched; ++i) match = match && source_.back(k - 1 - i) == static_cast<unsigned char>(word[i]);
      if (match) return static_cast<std::uint64_t>(k);
    }
    return 1;  // a byte that starts no value
  }

  void map_parse_error(const std::string& token, int id, const std::string& what) {
    const auto context_at = what.find("while parsing ");
    const auto dash = what.find(" - ", context_at);
    const std::string context = context_at == std::string::npos ? "value" : what.substr(context_at + 14, dash - context_at - 14);
    const std::string detail = dash == std::string::npos ? what : what.substr(dash + 3);
    const bool lexer_error = detail.find("; last read: '") != std::string::npos;
    const std::string lexer_message = lexer_error ? detail.substr(0, detail.find("; last read: '")) : "";
    const bool eof = source_.eof_hit() && !lexer_error && detail.starts_with("unexpected end of input");
    const bool ended = source_.eof_hit();

    if (id == 406) return number_overflow(token);

    // The length of the offending token, to find its first byte.
    std::uint64_t length = 1;
    if (lexer_error) {
      if (lexer_message.starts_with("invalid string") || lexer_message.starts_with("invalid number")) {
        length = token.size();
        if (!ended && source_.back(0) < 0x20) length -= 7;  // the lexer shows a control byte as <U+00XX>
      } else if (lexer_message == "invalid literal") {
        length = literal_length();
      }
    } else if (detail.starts_with("unexpected string literal") || detail.starts_with("unexpected number literal")) {
      length = token.size();
    } else if (detail.starts_with("unexpected true literal") || detail.starts_with("unexpected null literal")) {
      length = 4;
    } else if (detail.starts_with("unexpected false literal")) {
      length = 5;
    }
    const bool one_past = detail.starts_with("unexpected number literal") && !ended;
    const Position first = after_first_byte(one_past, length);
    const bool string_token = lexer_message.starts_with("invalid string");

    if (context == "object key") {
      if (eof) return (void)fail(source_.position(), "EOF while parsing an object");
      if (detail.starts_with("unexpected '}'")) return (void)fail(source_.position(), "trailing comma");
      if (string_token) return string_error(lexer_message);
      return (void)fail(first, "key must be a string");
    }
    if (context == "object separator") {
      if (eof) return (void)fail(source_.position(), "EOF while parsing an object");
      return (void)fail(first, "expected `:`");
    }
    if (context == "array") {
      if (eof) return (void)fail(source_.position(), "EOF while parsing a list");
      return (void)fail(first, "expected `,` or `]`");
    }
    if (context == "object") {
      if (eof) return (void)fail(source_.position(), "EOF while parsing an object");
      return (void)fail(first, "expected `,` or `}`");
    }
    // A value was due.
    if (eof) return (void)fail(source_.position(), right_after_list_opener() ? "EOF while parsing a list" : "EOF while parsing a value");
    if (string_token) return string_error(lexer_message);
    if (lexer_message.starts_with("invalid number")) {
      return (void)fail(source_.position(), ended ? "EOF while parsing a value" : "invalid number");
    }
    if (lexer_message == "invalid literal") {
      if (length == 1 && !ended) return (void)fail(source_.position(), "expected value");
      return (void)fail(source_.position(), ended ? "EOF while parsing a value" : "invalid literal");
    }
    if (detail.starts_with("unexpected ']'") && inside_array()) return (void)fail(source_.position(), "trailing comma");
    fail(source_.position(), "expected value");
  }

  void string_error(const std::string& message) {
    const bool ended = source_.eof_hit();
    if (ended) return (void)fail(source_.position(), "EOF while parsing a string");
    if (message.starts_with("invalid string: control character")) {
      return (void)fail(source_.previous(), "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (message == "invalid string: ill-formed UTF-8 byte") {
      return (void)fail(continuation_failed() ? source_.previous() : source_.position(), "invalid unicode code point");
    }
    if (message == "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF") {
      return (void)fail(source_.position(), "lone trailing surrogate in hex escape");
    }
    if (message.starts_with("invalid string: surrogate U+D800..U+DBFF")) {
      const bool low_read = source_.back(5) == '\\' && source_.back(4) == 'u' && is_hex(source_.back(3)) &&
                            is_hex(source_.back(2)) && is_hex(source_.back(1)) && is_hex(source_.back(0));
      return (void)fail(low_read ? source_.position() : source_.previous(), "lone leading surrogate in hex escape");
    }
    fail(source_.position(), "invalid escape");
  }

  // Whether the byte that failed UTF-8 stood where a continuation byte was due (rather than being
  // a bad first byte).
  bool continuation_failed() const {
    for (int i = 1; i <= 3; ++i) {
      const int b = source_.back(i);
      if (b >= 0x80 && b <= 0xBF) continue;
      const int tail = b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 0;
      return tail > i - 1;
    }
    return false;
  }

  bool right_after_list_opener() const {
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    return (top.kind == Frame::Kind::list || top.kind == Frame::Kind::array_record) && top.next == 0;
  }

  bool inside_array() const {
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    if (top.kind == Frame::Kind::skip) return top.open.back() == '[';
    return top.kind == Frame::Kind::list || top.kind == Frame::Kind::array_record;
  }

  // A number beyond a double's range: the parser ends before the handler sees it.
  void number_overflow(const std::string& token) {
    const Slot slot = next_slot();
    if (is_negative_integer_text(token) && slot.kind != Slot::Kind::skip) {
      if (slot.kind == Slot::Kind::size_field) {
        return (void)fail(number_end(), "invalid value: integer `" + token + "`, expected u64");
      }
      return (void)type_error(slot, "integer `" + token + "`", number_end());
    }
    fail(number_end(), "number out of range");
  }

  Source& source_;
  const Form& root_form_;
  void* root_;
  std::vector<Frame> stack_;
  bool after_number_ = false;
  std::optional<Error> error_;
};

template <class Record>
Result<Record> read_record(Source& source, const Form& form) {
  Record record{};
  RecordHandler handler(source, form, &record);
  // The lexer would skip a byte-order mark; here it starts no value.
  if (!source.at_end() && source.peek() == 0xEF) {
    source.consume();
    return fail("expected value at line 1 column 1");
  }
  const bool parsed = nlohmann::json::sax_parse(SourceIterator(&source), SourceIterator(), &handler,
                                                nlohmann::json::input_format_t::json, false);
  if (!parsed) return std::unexpected(handler.error().value_or(Error{"parse failed"}));
  while (!source.at_end() && is_whitespace(source.peek())) source.consume();
  if (!source.at_end()) {
    source.consume();
    const Position& at = source.position();
    return fail("trailing characters at line " + std::to_string(at.line) + " column " +
                std::to_string(at.offset - at.line_start));
  }
  return record;
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Result<ApplicationMeta> sax_parse_application_meta(std::string_view bytes) {
  Source source(bytes);
  return read_record<ApplicationMeta>(source, APPLICATION_META);
}

Result<ApplicationLocalMeta> sax_parse_application_local_meta_stream(std::FILE* file) {
  if (!file) return fail("No file to read");
  const std::unique_ptr<std::FILE, FileClose> closer(file);
  Source source(file);
  auto meta = read_record<ApplicationLocalMeta>(source, APPLICATION_LOCAL_META);
  if (source.read_error()) return std::unexpected(*source.read_error());
  return meta;
}

}  // namespace vl
