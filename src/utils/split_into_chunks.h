#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace vl {

// n consecutive chunks in input order, the first (size mod n) one item longer; always exactly n
// chunks (n >= 1), the last ones empty when there are fewer items than chunks.
std::vector<std::vector<std::string>> split_into_chunks(std::vector<std::string> items, std::size_t n);

}  // namespace vl
