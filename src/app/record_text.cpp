#include "app/record_text.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace vl {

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
  Error error() const { return Error{system_error_text(errno_)}; }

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

}  // namespace vl
