#pragma once
// The strict record readers' common rules, on the tokens of StrictJsonReader: a record is
// accepted as an object (keys it does not name skipped whatever their value, a repeated or
// missing field an error, missing fields looked for in field order) or as an array of exactly its
// field values, and only whitespace may follow it. Every message but that of a failed file read
// ends in " at line L column C".
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/strict_json_reader.h"

namespace vl {

template <class Record>
struct RecordField {
  std::string_view key;
  Result<void> (*read)(StrictJsonReader&, Record&);
};

// A record's fields in declaration order (the key order of the object shape and the element
// order of the array shape) and its two texts for the messages.
template <class Record, std::size_t N>
struct RecordForm {
  std::string_view expected;       // "struct ApplicationFile"
  std::string_view element_count;  // "struct ApplicationFile with 3 elements"
  std::array<RecordField<Record>, N> fields;
};

inline Result<void> read_string_field(StrictJsonReader& in, std::string& out) {
  if (in.peek_past_whitespace() != '"') return std::unexpected(in.invalid_type("a string"));
  auto text = in.read_string();
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

template <class Record, std::size_t N>
Result<Record> read_record(StrictJsonReader& in, const RecordForm<Record, N>& form);

// A list field: an array whose elements are records of one kind, each in either shape.
template <class Record, std::size_t N>
Result<void> read_record_list(StrictJsonReader& in, const RecordForm<Record, N>& form, std::vector<Record>& out) {
  constexpr int END = StrictJsonReader::END;
  if (in.peek_past_whitespace() != '[') return std::unexpected(in.invalid_type("a sequence"));
  in.advance();
  const int first = in.peek_past_whitespace();
  if (first == END) return std::unexpected(in.error("EOF while parsing a list"));
  if (first == ']') {
    in.advance();
    return {};
  }
  for (;;) {
    auto record = read_record(in, form);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
    const int c = in.peek_past_whitespace();
    if (c == END) return std::unexpected(in.error("EOF while parsing a list"));
    in.advance();
    if (c == ']') return {};
    if (c != ',') return std::unexpected(in.error("expected `,` or `]`"));
    if (in.peek_past_whitespace() == ']') {
      in.advance();
      return std::unexpected(in.error("trailing comma"));
    }
  }
}

template <class Record, std::size_t N>
Result<Record> read_object_shape(StrictJsonReader& in, const RecordForm<Record, N>& form) {
  constexpr int END = StrictJsonReader::END;
  in.advance();  // the opening brace
  Record record{};
  std::array<bool, N> seen{};
  int c = in.peek_past_whitespace();
  while (c != '}') {
    if (c == END) return std::unexpected(in.error("EOF while parsing an object"));
    if (c != '"') {
      in.advance();
      return std::unexpected(in.error("key must be a string"));
    }
    auto key = in.read_string();
    if (!key) return std::unexpected(key.error());
    std::size_t field = 0;
    while (field < N && form.fields[field].key != *key) ++field;
    if (field < N && seen[field]) return std::unexpected(in.error("duplicate field `" + *key + "`"));

    c = in.peek_past_whitespace();
    if (c == END) return std::unexpected(in.error("EOF while parsing an object"));
    in.advance();
    if (c != ':') return std::unexpected(in.error("expected `:`"));
    // A skipped value is only checked, never converted: a number of any size passes.
    auto value = field < N ? form.fields[field].read(in, record) : in.skip_value();
    if (!value) return std::unexpected(value.error());
    if (field < N) seen[field] = true;

    c = in.peek_past_whitespace();
    if (c == END) return std::unexpected(in.error("EOF while parsing an object"));
    if (c == '}') break;
    in.advance();
    if (c != ',') return std::unexpected(in.error("expected `,` or `}`"));
    c = in.peek_past_whitespace();
    if (c == '}') {
      in.advance();
      return std::unexpected(in.error("trailing comma"));
    }
  }
  in.advance();  // the closing brace
  for (std::size_t field = 0; field < N; ++field) {
    if (!seen[field]) return std::unexpected(in.error("missing field `" + std::string(form.fields[field].key) + "`"));
  }
  return record;
}

template <class Record, std::size_t N>
Result<Record> read_array_shape(StrictJsonReader& in, const RecordForm<Record, N>& form) {
  constexpr int END = StrictJsonReader::END;
  in.advance();  // the opening bracket
  Record record{};
  for (std::size_t field = 0; field < N; ++field) {
    const int c = in.peek_past_whitespace();
    if (c == END) return std::unexpected(in.error("EOF while parsing a list"));
    if (c == ']') {
      in.advance();
      return std::unexpected(
          in.error("invalid length " + std::to_string(field) + ", expected " + std::string(form.element_count)));
    }
    if (field > 0) {
      in.advance();
      if (c != ',') return std::unexpected(in.error("expected `,` or `]`"));
      if (in.peek_past_whitespace() == ']') {
        in.advance();
        return std::unexpected(in.error("trailing comma"));
      }
    }
    if (auto value = form.fields[field].read(in, record); !value) return std::unexpected(value.error());
  }
  int c = in.peek_past_whitespace();
  if (c == END) return std::unexpected(in.error("EOF while parsing a list"));
  in.advance();
  if (c == ']') return record;
  if (c != ',') return std::unexpected(in.error("expected `,` or `]`"));
  c = in.peek_past_whitespace();
  if (c == END) return std::unexpected(in.error("EOF while parsing a list"));
  in.advance();
  return std::unexpected(in.error(c == ']' ? "trailing comma" : "trailing characters"));
}

// The first byte decides the shape: a brace the object, a bracket the array; anything else is
// the wrong type.
template <class Record, std::size_t N>
Result<Record> read_record(StrictJsonReader& in, const RecordForm<Record, N>& form) {
  const int c = in.peek_past_whitespace();
  if (c == '{') return read_object_shape(in, form);
  if (c == '[') return read_array_shape(in, form);
  return std::unexpected(in.invalid_type(form.expected));
}

// One record, then nothing but whitespace to the end of the input.
template <class Record, std::size_t N>
Result<Record> read_whole_input(StrictJsonReader& in, const RecordForm<Record, N>& form) {
  auto record = read_record(in, form);
  if (!record) return record;
  if (in.peek_past_whitespace() != StrictJsonReader::END) {
    in.advance();
    return std::unexpected(in.error("trailing characters"));
  }
  return record;
}

}  // namespace vl
