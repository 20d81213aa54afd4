#include "app/records.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "app/record_reader.h"
#include "utils/json_describe.h"

namespace vl {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Text form

namespace {

// Hands each piece of text to the file as it is produced; remembers the first failure and
// refuses everything after it.
class FileText {
 public:
  explicit FileText(std::FILE* out) : out_(out) {}
  bool operator()(std::string_view piece) {
    if (failed_) return false;
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), out_) != piece.size()) {
      fail_with(errno);
      return false;
    }
    return true;
  }
  bool flush() {
    if (failed_) return false;
    if (std::fflush(out_) != 0) {
      fail_with(errno);
      return false;
    }
    return true;
  }
  Error error() const { return Error{std::strerror(errno_)}; }

 private:
  void fail_with(int error) {
    failed_ = true;
    errno_ = error ? error : EIO;
  }
  std::FILE* out_;
  bool failed_ = false;
  int errno_ = 0;
};

class StringText {
 public:
  explicit StringText(std::string& out) : out_(out) {}
  bool operator()(std::string_view piece) {
    out_ += piece;
    return true;
  }

 private:
  std::string& out_;
};

// A JSON string with the shortest escapes: \" \\ \b \t \n \f \r, \u00xx for the other controls,
// every other byte as it is (the solidus, U+007F and non-ASCII UTF-8 included).
template <class Text>
bool write_string(Text& text, std::string_view value) {
  static constexpr char HEX[] = "0123456789abcdef";
  if (!text("\"")) return false;
  std::size_t plain_start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (!text(value.substr(plain_start, i - plain_start))) return false;
    plain_start = i + 1;
    std::string_view escape;
    char long_escape[] = "\\u00xx";
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default:
        long_escape[4] = HEX[c >> 4];
        long_escape[5] = HEX[c & 0x0f];
        escape = long_escape;
    }
    if (!text(escape)) return false;
  }
  return text(value.substr(plain_start)) && text("\"");
}

template <class Text, class Integer>
bool write_integer(Text& text, Integer value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// `"key":` with a comma before every member but the first.
template <class Text>
bool write_key(Text& text, bool first, std::string_view quoted_key) {
  return (first || text(",")) && text(quoted_key) && text(":");
}

template <class Text>
bool application_file_to_json(Text& text, const ApplicationFile& file) {
  return text("{") && write_key(text, true, "\"path\"") && write_string(text, file.path) &&
         write_key(text, false, "\"sha256\"") && write_string(text, file.sha256) &&
         write_key(text, false, "\"size\"") && write_integer(text, file.size) && text("}");
}

template <class Text>
bool write_file_list(Text& text, const std::vector<ApplicationFile>& files) {
  if (!text("[")) return false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if ((i > 0 && !text(",")) || !application_file_to_json(text, files[i])) return false;
  }
  return text("]");
}

}  // namespace

Result<void> application_local_meta_to_json(const ApplicationLocalMeta& meta, std::FILE* out) {
  FileText text(out);
  const bool written =
      text("{") && write_key(text, true, "\"id\"") && write_string(text, meta.id) &&
      write_key(text, false, "\"display_name\"") && write_string(text, meta.display_name) &&
      write_key(text, false, "\"version\"") && write_string(text, meta.version) &&
      write_key(text, false, "\"files\"") && write_file_list(text, meta.files) &&
      write_key(text, false, "\"assets\"") && write_file_list(text, meta.assets) && text("}") &&
      text.flush();  // a buffered write fails only here
  if (!written) return std::unexpected(text.error());
  return {};
}

std::string download_progress_to_json(const DownloadProgress& progress) {
  std::string out;
  StringText text(out);
  text("{") && write_key(text, true, "\"file\"") && write_string(text, progress.file) &&
      write_key(text, false, "\"current\"") && write_integer(text, progress.current) &&
      write_key(text, false, "\"total\"") && write_integer(text, progress.total) && text("}");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Value trees (nlohmann's object keeps its members in byte order of their keys)

namespace {

json file_list_to_value(const std::vector<ApplicationFile>& files) {
  json list = json::array();
  for (const auto& file : files) list.push_back(application_file_to_value(file));
  return list;
}

}  // namespace

json application_file_to_value(const ApplicationFile& file) {
  return json::object({{"path", file.path}, {"sha256", file.sha256}, {"size", file.size}});
}

json application_version_to_value(const ApplicationVersion& version) {
  return json::object({{"version", version.version},
                       {"files", file_list_to_value(version.files)},
                       {"assets", file_list_to_value(version.assets)}});
}

json application_meta_to_value(const ApplicationMeta& meta) {
  json versions = json::array();
  for (const auto& version : meta.versions) versions.push_back(application_version_to_value(version));
  return json::object({{"id", meta.id},
                       {"display_name", meta.display_name},
                       {"latest_version", meta.latest_version},
                       {"versions", std::move(versions)}});
}

json application_local_meta_to_value(const ApplicationLocalMeta& meta) {
  return json::object({{"id", meta.id},
                       {"display_name", meta.display_name},
                       {"version", meta.version},
                       {"files", file_list_to_value(meta.files)},
                       {"assets", file_list_to_value(meta.assets)}});
}

// ---------------------------------------------------------------------------------------------
// Readers

namespace {

constexpr int END = JsonReader::END;

template <class Record>
struct Field {
  std::string_view key;
  Result<void> (*read)(JsonReader&, Record&);
};

// A record's fields in declaration order (the key order of the object shape and the element
// order of the array shape) and its two texts for the messages.
template <class Record, std::size_t N>
struct RecordForm {
  std::string_view expected;       // "struct ApplicationFile"
  std::string_view element_count;  // "struct ApplicationFile with 3 elements"
  std::array<Field<Record>, N> fields;
};

Result<void> read_string_field(JsonReader& in, std::string& out) {
  if (in.peek_past_whitespace() != '"') return std::unexpected(in.invalid_type("a string"));
  auto text = in.read_string();
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

// Only digits, 0 to 2^64 - 1.
Result<void> read_size_field(JsonReader& in, std::uint64_t& out) {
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
Result<Record> read_record(JsonReader& in, const RecordForm<Record, N>& form);

// A list field: an array whose elements are records of one kind, each in either shape.
template <class Record, std::size_t N>
Result<void> read_record_list(JsonReader& in, const RecordForm<Record, N>& form, std::vector<Record>& out) {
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
Result<Record> read_object_shape(JsonReader& in, const RecordForm<Record, N>& form) {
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
Result<Record> read_array_shape(JsonReader& in, const RecordForm<Record, N>& form) {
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
Result<Record> read_record(JsonReader& in, const RecordForm<Record, N>& form) {
  const int c = in.peek_past_whitespace();
  if (c == '{') return read_object_shape(in, form);
  if (c == '[') return read_array_shape(in, form);
  return std::unexpected(in.invalid_type(form.expected));
}

const RecordForm<ApplicationFile, 3> APPLICATION_FILE{
    "struct ApplicationFile",
    "struct ApplicationFile with 3 elements",
    {{
        {"path", [](JsonReader& in, ApplicationFile& r) { return read_string_field(in, r.path); }},
        {"sha256", [](JsonReader& in, ApplicationFile& r) { return read_string_field(in, r.sha256); }},
        {"size", [](JsonReader& in, ApplicationFile& r) { return read_size_field(in, r.size); }},
    }}};

Result<void> read_file_list(JsonReader& in, std::vector<ApplicationFile>& out) {
  return read_record_list(in, APPLICATION_FILE, out);
}

const RecordForm<ApplicationVersion, 3> APPLICATION_VERSION{
    "struct ApplicationVersion",
    "struct ApplicationVersion with 3 elements",
    {{
        {"version", [](JsonReader& in, ApplicationVersion& r) { return read_string_field(in, r.version); }},
        {"files", [](JsonReader& in, ApplicationVersion& r) { return read_file_list(in, r.files); }},
        {"assets", [](JsonReader& in, ApplicationVersion& r) { return read_file_list(in, r.assets); }},
    }}};

const RecordForm<ApplicationMeta, 4> APPLICATION_META{
    "struct ApplicationMeta",
    "struct ApplicationMeta with 4 elements",
    {{
        {"id", [](JsonReader& in, ApplicationMeta& r) { return read_string_field(in, r.id); }},
        {"display_name", [](JsonReader& in, ApplicationMeta& r) { return read_string_field(in, r.display_name); }},
        {"latest_version",
         [](JsonReader& in, ApplicationMeta& r) { return read_string_field(in, r.latest_version); }},
        {"versions",
         [](JsonReader& in, ApplicationMeta& r) { return read_record_list(in, APPLICATION_VERSION, r.versions); }},
    }}};

const RecordForm<ApplicationLocalMeta, 5> APPLICATION_LOCAL_META{
    "struct ApplicationLocalMeta",
    "struct ApplicationLocalMeta with 5 elements",
    {{
        {"id", [](JsonReader& in, ApplicationLocalMeta& r) { return read_string_field(in, r.id); }},
        {"display_name",
         [](JsonReader& in, ApplicationLocalMeta& r) { return read_string_field(in, r.display_name); }},
        {"version", [](JsonReader& in, ApplicationLocalMeta& r) { return read_string_field(in, r.version); }},
        {"files", [](JsonReader& in, ApplicationLocalMeta& r) { return read_file_list(in, r.files); }},
        {"assets", [](JsonReader& in, ApplicationLocalMeta& r) { return read_file_list(in, r.assets); }},
    }}};

// One record, then nothing but whitespace to the end of the input.
template <class Record, std::size_t N>
Result<Record> read_whole_input(JsonReader& in, const RecordForm<Record, N>& form) {
  auto record = read_record(in, form);
  if (!record) return record;
  if (in.peek_past_whitespace() != END) {
    in.advance();
    return std::unexpected(in.error("trailing characters"));
  }
  return record;
}

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Result<ApplicationMeta> parse_application_meta(std::string_view bytes) {
  JsonReader in(bytes);
  return read_whole_input(in, APPLICATION_META);
}

Result<ApplicationLocalMeta> parse_application_local_meta_stream(std::FILE* file) {
  if (!file) return fail("No file to read");
  const std::unique_ptr<std::FILE, FileClose> closer(file);
  JsonReader in(file);
  auto meta = read_whole_input(in, APPLICATION_LOCAL_META);
  // A failed read ends the input early; its own message is the one that counts.
  if (in.read_error()) return std::unexpected(*in.read_error());
  return meta;
}

}  // namespace vl
