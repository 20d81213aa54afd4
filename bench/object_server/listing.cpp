#include "listing.h"

#include <algorithm>

#include "support/xml_text.h"
#include "utils/percent_encoding.h"

namespace bench {

using vl::test::xml_escape;

ListPage list_page(const Bucket& bucket, std::string_view prefix, std::string_view delimiter, std::string_view after,
                   std::size_t max_keys) {
  ListPage page;
  std::size_t count = 0;
  const std::string_view first = std::max(prefix, after);
  auto it = std::lower_bound(bucket.begin(), bucket.end(), first,
                             [](const StoredObject& object, std::string_view k) { return object.key < k; });
  for (; it != bucket.end() && it->key.starts_with(prefix); ++it) {
    const std::string_view key = it->key;
    if (!after.empty() && key <= after) continue;
    std::string_view common;
    if (!delimiter.empty()) {
      const auto at = key.find(delimiter, prefix.size());
      if (at != std::string_view::npos) common = key.substr(0, at + delimiter.size());
    }
    if (!common.empty()) {
      if (!page.common_prefixes.empty() && page.common_prefixes.back() == common) continue;
      if (!after.empty() && common <= after) continue;
    }
    if (count == max_keys) {
      page.truncated = true;
      break;
    }
    ++count;
    if (common.empty()) {
      page.contents.push_back(&*it);
      page.last_entry = key;
    } else {
      page.common_prefixes.emplace_back(common);
      page.last_entry = common;
    }
  }
  return page;
}

std::string ListQuery::after() const {
  if (version == 1) return marker;
  return continuation_token.empty() ? start_after : continuation_token;
}

namespace {

void element(std::string& xml, std::string_view name, std::string_view text) {
  xml += '<';
  xml += name;
  xml += '>';
  xml += xml_escape(text);
  xml += "</";
  xml += name;
  xml += '>';
}

}  // namespace

std::string list_bucket_xml(std::string_view bucket_name, const ListQuery& query, const ListPage& page) {
  // With encoding-type=url, names are percent-encoded and the client decodes them.
  const auto name = [&](std::string_view text) { return query.url_encoding ? vl::percent_encode_path(text) : std::string(text); };
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  element(xml, "Name", bucket_name);
  element(xml, "Prefix", name(query.prefix));
  if (query.version == 1) element(xml, "Marker", name(query.marker));
  if (!query.delimiter.empty()) element(xml, "Delimiter", name(query.delimiter));
  element(xml, "MaxKeys", std::to_string(query.max_keys));
  if (query.url_encoding) element(xml, "EncodingType", "url");
  if (query.version == 2) {
    element(xml, "KeyCount", std::to_string(page.contents.size() + page.common_prefixes.size()));
    if (!query.continuation_token.empty()) element(xml, "ContinuationToken", query.continuation_token);
    if (!query.start_after.empty()) element(xml, "StartAfter", name(query.start_after));
  }
  element(xml, "IsTruncated", page.truncated ? "true" : "false");
  if (page.truncated) {
    if (query.version == 1) element(xml, "NextMarker", name(page.last_entry));
    else element(xml, "NextContinuationToken", page.last_entry);
  }
  for (const auto* object : page.contents) {
    xml += "<Contents>";
    element(xml, "Key", name(object->key));
    element(xml, "LastModified", object->last_modified);
    element(xml, "ETag", "\"" + object->etag + "\"");
    element(xml, "Size", std::to_string(object->size));
    element(xml, "StorageClass", "STANDARD");
    xml += "</Contents>";
  }
  for (const auto& common : page.common_prefixes) {
    xml += "<CommonPrefixes>";
    element(xml, "Prefix", name(common));
    xml += "</CommonPrefixes>";
  }
  xml += "</ListBucketResult>";
  return xml;
}

}  // namespace bench
