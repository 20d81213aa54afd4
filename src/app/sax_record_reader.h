#pragma once
// PROTOTYPE: the record readers on nlohmann's SAX parser with a position-counting input, to be
// compared with the strict reader (record_reader.h) message for message.
#include <cstdio>
#include <string_view>

#include "app/records.h"
#include "utils/error.h"

namespace vl {

Result<ApplicationMeta> sax_parse_application_meta(std::string_view bytes);
Result<ApplicationLocalMeta> sax_parse_application_local_meta_stream(std::FILE* file);

}  // namespace vl
