#pragma once
// Reads the XML answer of ListObjectsV2: the keys of its contents and the texts of its common
// prefixes, in the order of the answer, and whether and how the listing goes on. Namespaces
// (default or prefixed) are tolerated.
#include <string_view>

#include "aws/list_objects_result.h"
#include "utils/error.h"

namespace vl {

// Fails with "response error" when the text is not a ListBucketResult document.
Result<ListObjectsResult> parse_list_objects_v2(std::string_view xml);

}  // namespace vl
