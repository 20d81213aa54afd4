#pragma once
// The strict readers of the records: each record is accepted as an object (other keys skipped,
// a repeated or missing field an error) or as an array of exactly its field values, and only
// whitespace may follow it. Every message but that of a failed file read ends in
// " at line L column C".
#include <cstdio>
#include <string_view>

#include "app/records.h"
#include "utils/error.h"

namespace vl {

// The remote metadata, from the buffer that holds the whole object body.
Result<ApplicationMeta> parse_application_meta(std::string_view bytes);
// "meta.json": reads the open file incrementally to its end and closes it, in success and in
// failure.
Result<ApplicationLocalMeta> parse_application_local_meta_stream(std::FILE* file);

}  // namespace vl
