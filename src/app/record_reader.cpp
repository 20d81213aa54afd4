#include "app/record_reader.h"

#include <string>

#include "utils/json_describe.h"
#include "utils/record_form.h"
#include "utils/unique_fd.h"

namespace vl {

namespace {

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
