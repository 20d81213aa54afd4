#pragma once
// One page of a ListObjectsV2 listing, or a whole listing once its pages are joined: what the XML
// reader gives and the object-store client returns, kept apart from both so neither includes the
// other.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vl {

struct ListObjectsResult {
  // In the order of the answer; an entry without a key / a prefix without text is nullopt.
  std::vector<std::optional<std::string>> keys;
  // The stated Size of each entry of keys, at the same index; nullopt when absent or not a count.
  std::vector<std::optional<std::int64_t>> sizes;
  std::vector<std::optional<std::string>> common_prefixes;
  // Of one page: whether the listing goes on, and the token that asks for the rest.
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
};

}  // namespace vl
