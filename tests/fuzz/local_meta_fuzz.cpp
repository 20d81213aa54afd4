// The "meta.json" reader on any bytes, through a real stream: an error or a record, never a crash,
// a hang, a leak or unbounded recursion. A record it accepts must survive the writer: written,
// read again and written again, it gives the same record and the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/record_reader.h"
#include "app/record_text.h"
#include "app/record_values.h"

namespace {

std::string written_text(const vl::ApplicationLocalMeta& meta) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = ::open_memstream(&buffer, &length);
  if (!out || !vl::application_local_meta_to_json(meta, out)) std::abort();
  std::fclose(out);
  std::string text(buffer, length);
  std::free(buffer);
  return text;
}

vl::Result<vl::ApplicationLocalMeta> read_text(const void* data, std::size_t size) {
  static char empty[1];
  std::FILE* in = ::fmemopen(size ? const_cast<void*>(data) : empty, size, "rb");
  if (!in) std::abort();
  return vl::parse_application_local_meta_stream(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto meta = read_text(data, size);
  if (!meta) return 0;
  (void)vl::application_local_meta_to_value(*meta).dump();
  const std::string text = written_text(*meta);
  const auto again = read_text(text.data(), text.size());
  if (!again || !(*again == *meta) || written_text(*again) != text) std::abort();
  return 0;
}
