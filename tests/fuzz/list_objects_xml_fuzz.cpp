// The ListObjectsV2 reader on any bytes: "response error" or a listing, never a crash, a hang or
// a leak. A listing it accepts, written out again as XML, reads back as the same listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "aws/list_objects_xml.h"
#include "support/xml_text.h"

namespace {

void element(std::string& out, const char* outer, const char* inner, const std::optional<std::string>& text) {
  out += std::string("<") + outer + ">";
  if (text) out += std::string("<") + inner + ">" + vl::test::xml_escape(*text) + "</" + inner + ">";
  out += std::string("</") + outer + ">";
}

std::string written(const vl::ListObjectsResult& listing) {
  std::string out = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& key : listing.keys) element(out, "Contents", "Key", key);
  for (const auto& prefix : listing.common_prefixes) element(out, "CommonPrefixes", "Prefix", prefix);
  out += std::string("<IsTruncated>") + (listing.is_truncated ? "true" : "false") + "</IsTruncated>";
  if (listing.next_continuation_token) {
    out += "<NextContinuationToken>" + vl::test::xml_escape(*listing.next_continuation_token) + "</NextContinuationToken>";
  }
  return out + "</ListBucketResult>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto listing = vl::parse_list_objects_v2(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!listing) {
    if (listing.error().message != "response error") std::abort();
    return 0;
  }
  const auto again = vl::parse_list_objects_v2(written(*listing));
  if (!again || again->keys != listing->keys || again->common_prefixes != listing->common_prefixes ||
      again->is_truncated != listing->is_truncated || again->next_continuation_token != listing->next_continuation_token)
    std::abort();
  return 0;
}
