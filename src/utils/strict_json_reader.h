#pragma once
// A strict RFC 8259 reader for the records read from outside: it hands out one token at a time
// from a byte buffer or from an open file read in blocks, and knows the line and column where
// reading stands, so that every message can say where it stopped. Every byte counts: a NUL is a
// byte like any other, never an end. The record logic sits on top of it in record_form.h.
//
// Why not nlohmann's parser (which the launcher uses for value trees and for writing): the records'
// errors are fixed texts ending in " at line L column C", counted the way this reader counts them
// ("EOF while parsing a value at line 1 column 0", "duplicate field `id`", "invalid type: ...,
// expected ..."), which nlohmann's byte offsets and messages cannot give; a member the record
// ignores may hold a number of any size, which nlohmann converts and refuses when it overflows
// ("1e400"), where this reader only checks its grammar; and a skipped string of any length costs
// no memory here, where nlohmann's SAX interface builds every string whole before handing it on.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace vl {

// A number as written: the text and what the grammar saw in it.
struct NumberToken {
  std::string text;
  bool negative = false;
  bool integral = true;  // no fraction, no exponent
};

// What a number is, as the messages name it: an integer from 0 to 2^64 - 1 with its value, any
// other integer with a minus sign (named by its text, whatever its size), or floating point.
struct NumberValue {
  enum class Kind { unsigned_integer, negative_integer, floating_point } kind;
  std::uint64_t unsigned_value = 0;  // unsigned_integer
  double float_value = 0;            // floating_point
};

class StrictJsonReader {
 public:
  static constexpr int END = -1;

  explicit StrictJsonReader(std::string_view bytes);
  // Borrows the file and reads it from where it stands, block by block; the caller closes it.
  explicit StrictJsonReader(std::FILE* file);

  // The next byte, or END at the end of the input (also after a read error of the file).
  int peek() {
    if (cursor_ != window_end_) return *cursor_;
    return refill();
  }
  // Consumes the byte that peek() returned.
  void advance() {
    const unsigned char c = *cursor_++;
    if (c == '\n') {
      ++line_;
      line_start_ = offset();
    }
  }
  // Skips space, tab, line feed and carriage return, then peeks.
  int peek_past_whitespace();

  // The message with " at line L column C" for the place where reading stands: the column is the
  // number of bytes of the current line read so far, so it names the last byte read.
  Error error(std::string_view text) const;
  // The error of a failed file read; it outranks whatever message the early end caused.
  const std::optional<Error>& read_error() const { return read_error_; }

  // Each reads one token that starts at the next byte (after whitespace).
  Result<std::string> read_string();
  Result<NumberToken> read_number();
  Result<void> skip_value();     // any JSON value, nested to any depth, without recursion
  Result<void> skip_member_key();  // a key and its ":"

  // Reads the value at the next byte only as far as needed to describe it ("null",
  // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map")
  // and answers "invalid type: <that>, expected <expected>"; malformed input gives its syntax
  // message instead.
  Error invalid_type(std::string_view expected);

  // The number's value; "number out of range" when a floating-point number does not fit a
  // double.
  Result<NumberValue> number_value(const NumberToken& number);

 private:
  enum class Literal { null, true_value, false_value };
  Result<Literal> read_keyword();
  Result<void> scan_string(std::string* out);
  Result<void> read_escape(std::string* out);
  Result<unsigned> read_hex4();
  Result<void> read_utf8_tail(unsigned char lead, std::string* out);
  Result<void> expect_digits(NumberToken& number);
  Result<std::string> describe_value();

  int refill();
  std::uint64_t offset() const { return window_offset_ + static_cast<std::uint64_t>(cursor_ - window_begin_); }

  const unsigned char* window_begin_ = nullptr;
  const unsigned char* cursor_ = nullptr;
  const unsigned char* window_end_ = nullptr;
  std::uint64_t window_offset_ = 0;  // bytes before the window
  std::uint64_t line_ = 1;
  std::uint64_t line_start_ = 0;  // offset of the first byte of the current line

  std::FILE* file_ = nullptr;
  std::vector<unsigned char> block_;
  bool file_done_ = false;
  std::optional<Error> read_error_;
};

}  // namespace vl
