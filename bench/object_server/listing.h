#pragma once
// ListObjects (version 1 and 2) over a sorted bucket: one page of keys and common prefixes, and
// its XML answer.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "object_catalog.h"

namespace bench {

inline constexpr std::size_t MAX_KEYS_PER_PAGE = 1000;

struct ListPage {
  std::vector<const StoredObject*> contents;
  std::vector<std::string> common_prefixes;
  bool truncated = false;
  // The last key or common prefix of the page: where the next page starts (exclusive).
  std::string last_entry;
};

// The entries below `prefix` that sort after `after` (a key, a common prefix or empty), keys
// sharing a common prefix up to the delimiter folded into it, at most `max_keys` entries.
ListPage list_page(const Bucket& bucket, std::string_view prefix, std::string_view delimiter, std::string_view after,
                   std::size_t max_keys);

struct ListQuery {
  int version = 2;
  std::string prefix;
  std::string delimiter;
  std::size_t max_keys = MAX_KEYS_PER_PAGE;
  std::string marker;              // version 1
  std::string continuation_token;  // version 2, echoed
  std::string start_after;         // version 2, echoed
  bool url_encoding = false;       // encoding-type=url: keys and prefixes percent-encoded
  // Where the page starts: the token, else start-after (version 2); the marker (version 1).
  std::string after() const;
};

std::string list_bucket_xml(std::string_view bucket_name, const ListQuery& query, const ListPage& page);

}  // namespace bench
