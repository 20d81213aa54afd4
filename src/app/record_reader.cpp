#include "app/record_reader.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/strict_json_reader.h"
#include "utils/json_describe.h"
#include "utils/unique_fd.h"

namespace vl {

namespace {

constexpr int END = StrictJsonReader::END;

template <class Record>
struct Field {
  std::string_view key;
  Result<void> (*read)(StrictJsonReader&, Record&);
};

// A record's fields in declaration order (the key order of the object shape and the element
// order of the array shape) and its two texts for the messages.
template <class Record, std::size_t N>
struct RecordForm {
  std::string_view expected;       // "struct ApplicationFile"
  std::string_view element_count;  // "struct ApplicationFile with 3 elements"
  std::array<Field<Record>, N> fields;
};

Result<void> read_string_field(StrictJsonReader& in, std::string& out) {
  if (in.peek_past_whitespace() != '"') return std::unexpected(in.invalid_type("a string"));
  auto text = in.read_string();
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

// Only digits, 0 to 2^64 - 1.
Result<void> read_size_field(StrictJsonReader& in, std::uint64_t& out) {
  const int c = in.peek_past_whitespace();
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(in.invalid_type("u64"));
  auto number = in.read_number();
  if (!number) return std::unexpected(number.error());
  auto value = in.number_value(*number);
  if (!value) return std::unexpected(value.error());
  switch (value->kind) {
    case NumberValue::Kind::unsigned_integer:
      out = value->unsigned_value;
      return {};
    case NumberValue::Kind::negative_integer:
      return std::unexpected(in.error("invalid value: integer `" + number->text + "`, expected u64"));
    case NumberValue::Kind::floating_point:
      break;
  }
  return std::unexpected(
      in.error("invalid type: floating point `" + format_float_for_message(value->float_value) + "`, expected u64"));
}

template <class Record, std::size_t N>
Result<Record> read_record(StrictJsonReader& in, const RecordForm<Record, N>& form);

// A list field: an array whose elements are records of one kind, each in either shape.
template <class Record, std::size_t N>
Result<void> read_record_list(StrictJsonReader& in, const RecordForm<Record, N>& form, std::vector<Record>& out) {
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

const RecordForm<ApplicationFile, 3> APPLICATION_FILE{
    "struct ApplicationFile",
    "struct ApplicationFile with 3 elements",
    {{
        {"path", [](StrictJsonReader& in, ApplicationFile& r) { return read_string_field(in, r.path); }},
        {"sha256", [](StrictJsonReader& in, ApplicationFile& r) { return read_string_field(in, r.sha256); }},
        {"size", [](StrictJsonReader& in, ApplicationFile& r) { return read_size_field(in, r.size); }},
    }}};

Result<void> read_file_list(StrictJsonReader& in, std::vector<ApplicationFile>& out) {
  return read_record_list(in, APPLICATION_FILE, out);
}

const RecordForm<ApplicationVersion, 3> APPLICATION_VERSION{
    "struct ApplicationVersion",
    "struct ApplicationVersion with 3 elements",
    {{
        {"version", [](StrictJsonReader& in, ApplicationVersion& r) { return read_string_field(in, r.version); }},
        {"files", [](StrictJsonReader& in, ApplicationVersion& r) { return read_file_list(in, r.files); }},
        {"assets", [](StrictJsonReader& in, ApplicationVersion& r) { return read_file_list(in, r.assets); }},
    }}};

const RecordForm<ApplicationMeta, 4> APPLICATION_META{
    "struct ApplicationMeta",
    "struct ApplicationMeta with 4 elements",
    {{
        {"id", [](StrictJsonReader& in, ApplicationMeta& r) { return read_string_field(in, r.id); }},
        {"display_name", [](StrictJsonReader& in, ApplicationMeta& r) { return read_string_field(in, r.display_name); }},
        {"latest_version",
         [](StrictJsonReader& in, ApplicationMeta& r) { return read_string_field(in, r.latest_version); }},
        {"versions",
         [](StrictJsonReader& in, ApplicationMeta& r) { return read_record_list(in, APPLICATION_VERSION, r.versions); }},
    }}};

const RecordForm<ApplicationLocalMeta, 5> APPLICATION_LOCAL_META{
    "struct ApplicationLocalMeta",
    "struct ApplicationLocalMeta with 5 elements",
    {{
        {"id", [](StrictJsonReader& in, ApplicationLocalMeta& r) { return read_string_field(in, r.id); }},
        {"display_name",
         [](StrictJsonReader& in, ApplicationLocalMeta& r) { return read_string_field(in, r.display_name); }},
        {"version", [](StrictJsonReader& in, ApplicationLocalMeta& r) { return read_string_field(in, r.version); }},
        {"files", [](StrictJsonReader& in, ApplicationLocalMeta& r) { return read_file_list(in, r.files); }},
        {"assets", [](StrictJsonReader& in, ApplicationLocalMeta& r) { return read_file_list(in, r.assets); }},
    }}};

// One record, then nothing but whitespace to the end of the input.
template <class Record, std::size_t N>
Result<Record> read_whole_input(StrictJsonReader& in, const RecordForm<Record, N>& form) {
  auto record = read_record(in, form);
  if (!record) return record;
  if (in.peek_past_whitespace() != END) {
    in.advance();
    return std::unexpected(in.error("trailing characters"));
  }
  return record;
}

}  // namespace

Result<ApplicationMeta> parse_application_meta(std::string_view bytes) {
  StrictJsonReader in(bytes);
  return read_whole_input(in, APPLICATION_META);
}

Result<ApplicationLocalMeta> parse_application_local_meta_stream(std::FILE* file) {
  if (!file) return fail("No file to read");
  const UniqueFile closer(file);
  StrictJsonReader in(file);
  auto meta = read_whole_input(in, APPLICATION_LOCAL_META);
  // A failed read ends the input early; its own message is the one that counts.
  if (in.read_error()) return std::unexpected(*in.read_error());
  return meta;
}

}  // namespace vl
