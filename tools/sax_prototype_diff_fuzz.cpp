// PROTOTYPE tool, built by hand:
//   clang++-16 -std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L -O1 -g \
//     -fsanitize=fuzzer,address,undefined -Isrc -o diff_fuzz tools/sax_prototype_diff_fuzz.cpp \
//     src/app/record_reader.cpp src/app/sax_record_reader.cpp src/app/strict_json_reader.cpp src/utils/json_describe.cpp
// Differential target: both record readers on the same bytes, both sources; coverage of both
// guides the search. Differences are counted afterwards by the compare tool over the corpus.
#include <cstdint>
#include <cstdio>
#include <string_view>
#include "app/record_reader.h"
#include "app/sax_record_reader.h"
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vl::parse_application_meta(bytes);
  (void)vl::sax_parse_application_meta(bytes);
  static char empty[1];
  void* p = size ? const_cast<std::uint8_t*>(data) : static_cast<void*>(empty);
  (void)vl::parse_application_local_meta_stream(::fmemopen(p, size, "rb"));
  (void)vl::sax_parse_application_local_meta_stream(::fmemopen(p, size, "rb"));
  return 0;
}
