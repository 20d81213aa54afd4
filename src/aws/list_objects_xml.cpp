#include "aws/list_objects_xml.h"

#include <pugixml.hpp>

#include "aws/s3_errors.h"

namespace vl {

namespace {

// The element name without a namespace prefix ("s3:Key" -> "Key").
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
  for (auto child : parent.children())
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  return {};
}

// The text of a child element; nullopt when the element is absent.
std::optional<std::string> child_text(const pugi::xml_node& parent, std::string_view name) {
  auto child = child_named(parent, name);
  if (!child) return std::nullopt;
  return std::string(child.text().get());
}

// A Size element's whole number of bytes; nullopt when absent, signed, or out of range.
std::optional<std::int64_t> child_size(const pugi::xml_node& parent) {
  const auto text = child_text(parent, "Size");
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  std::int64_t size = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + (c - '0');
  }
  return size;
}

}  // namespace

Result<ListObjectsResult> parse_list_objects_v2(std::string_view xml) {
  pugi::xml_document document;
  // Keys may be nothing but blanks; keep such text.
  const auto options = pugi::parse_default | pugi::parse_ws_pcdata_single;
  if (!document.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8)) {
    return fail(std::string(S3_RESPONSE_ERROR));
  }
  auto root = document.document_element();
  if (!root || local_name(root) != "ListBucketResult") return fail(std::string(S3_RESPONSE_ERROR));

  ListObjectsResult result;
  for (auto child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    auto name = local_name(child);
    if (name == "Contents") {
      result.keys.push_back(child_text(child, "Key"));
      result.sizes.push_back(child_size(child));
    }
    else if (name == "CommonPrefixes") result.common_prefixes.push_back(child_text(child, "Prefix"));
    else if (name == "IsTruncated") result.is_truncated = std::string_view(child.text().get()) == "true";
    else if (name == "NextContinuationToken") result.next_continuation_token = child.text().get();
  }
  return result;
}

}  // namespace vl
