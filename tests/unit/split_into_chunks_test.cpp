#include "utils/split_into_chunks.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

std::vector<std::string> numbered(int count) {
  std::vector<std::string> items;
  for (int i = 1; i <= count; ++i) items.push_back(std::to_string(i));
  return items;
}

TEST(SplitIntoChunksTest, FirstChunksTakeTheRemainderAndOrderIsKept) {
  struct Case {
    int items;
    std::size_t n;
    std::vector<std::vector<std::string>> chunks;
  };
  const std::vector<Case> cases{
      {10, 4, {{"1", "2", "3"}, {"4", "5", "6"}, {"7", "8"}, {"9", "10"}}},
      {5, 4, {{"1", "2"}, {"3"}, {"4"}, {"5"}}},
      {3, 4, {{"1"}, {"2"}, {"3"}, {}}},
      {0, 4, {{}, {}, {}, {}}},
      {4, 1, {{"1", "2", "3", "4"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_into_chunks(numbered(c.items), c.n), c.chunks) << c.items << "/" << c.n;
}

}  // namespace
}  // namespace vl
