#include "utils/split_into_chunks.h"

#include <iterator>

namespace vl {

std::vector<std::vector<std::string>> split_into_chunks(std::vector<std::string> items, std::size_t n) {
  const std::size_t base = items.size() / n;
  const std::size_t extra = items.size() % n;
  std::vector<std::vector<std::string>> chunks(n);
  auto next = items.begin();
  for (std::size_t i = 0; i < n; ++i) {
    const auto count = static_cast<std::ptrdiff_t>(base + (i < extra ? 1 : 0));
    chunks[i].assign(std::make_move_iterator(next), std::make_move_iterator(next + count));
    next += count;
  }
  return chunks;
}

}  // namespace vl
