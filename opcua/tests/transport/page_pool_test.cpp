#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "transport/page_pool.h"

namespace opcua::tcp {
namespace {

constexpr auto kSlab = PagePool::kSlabBytes;

// Fills a block whole: under AddressSanitizer a block handed out but still
// poisoned, or one shorter than a block, is caught here.
void fill(std::uint8_t* block, std::uint8_t value) {
  std::memset(block, value, PagePool::kBlock);
}

bool holds(const std::uint8_t* block, std::uint8_t value) {
  for (std::size_t i = 0; i < PagePool::kBlock; ++i)
    if (block[i] != value) return false;
  return true;
}

// A wave of blocks over three slabs, all given back but one: the two slabs
// with none taken go back to the system, the one with the kept block stays
// with its contents, and the next block comes from there.
TEST(PagePool, AfterAWaveOnlyTheSlabsOfKeptBlocksStay) {
  PagePool pool;
  std::vector<std::uint8_t*> blocks;
  while (pool.mapped() < 3 * kSlab) {
    blocks.push_back(pool.take());
    fill(blocks.back(), static_cast<std::uint8_t>(blocks.size()));
  }
  std::set<std::uint8_t*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), blocks.size());
  for (auto* b : blocks) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % PagePool::kBlock, 0u);

  auto* kept = blocks.front();
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_TRUE(holds(blocks[i], static_cast<std::uint8_t>(i + 1))) << "block " << i;
    pool.give(blocks[i]);
  }
  EXPECT_EQ(pool.mapped(), 3 * kSlab) << "nothing goes back before a release";
  EXPECT_EQ(pool.release(), 2 * kSlab);
  EXPECT_EQ(pool.mapped(), kSlab);
  EXPECT_TRUE(holds(kept, 1));

  auto* next = pool.take();
  EXPECT_EQ(pool.mapped(), kSlab);
  fill(next, 0xA5);
  EXPECT_TRUE(holds(next, 0xA5));
  EXPECT_TRUE(holds(kept, 1));

  pool.give(next);
  pool.give(kept);
  EXPECT_EQ(pool.release(), kSlab);
  EXPECT_EQ(pool.mapped(), 0u);
  EXPECT_EQ(pool.release(), 0u);
}

}  // namespace
}  // namespace opcua::tcp
