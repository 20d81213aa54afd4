#pragma once
// What the bench server reads from a request head, and how it answers a Range header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace bench {

struct Request {
  std::string method;
  std::string path;  // percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string range;
  bool keep_alive = true;
  std::uint64_t content_length = 0;
  bool chunked = false;

  // The first query parameter of that name ("" for a bare name), or nullopt.
  std::optional<std::string> param(std::string_view name) const;
};

// The head up to, not including, the blank line that ends it.
vl::Result<Request> parse_request_head(std::string_view head);

struct RangeAnswer {
  enum class Kind { whole, partial, unsatisfiable } kind = Kind::whole;
  std::uint64_t first = 0;  // partial: the bytes first..last, both included
  std::uint64_t last = 0;
};

// One range "bytes=a-b", "bytes=a-" or "bytes=-n" is served; a header that is absent, malformed
// or asks for several ranges gets the whole body, as HTTP allows.
RangeAnswer answer_range(std::string_view header, std::uint64_t size);

}  // namespace bench
