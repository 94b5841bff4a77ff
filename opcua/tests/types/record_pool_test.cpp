#include "opcua/record_pool.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace opcua {
namespace {

// Fills a block with a pattern of its own, to see that no other block
// shares its bytes.
void stamp(void* block, std::size_t size, std::uint8_t tag) {
  std::memset(block, tag, size);
}
bool stamped(const void* block, std::size_t size, std::uint8_t tag) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != tag) return false;
  }
  return true;
}

TEST(RecordPool, BlocksAreDistinctAlignedAndReusedAcrossChunks) {
  const struct {
    std::size_t size, align, block;  // `block`: the block size expected
  } cases[] = {
      {1, 1, 8},      // room for a free block's link
      {24, 16, 32},   // rounded up to the alignment
      {216, 8, 216},  // no padding beyond the record's own
      {1000, alignof(std::max_align_t), 1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RecordPool pool(c.size, c.align);
    EXPECT_EQ(pool.block_size(), c.block);
    const std::size_t per_chunk = pool.blocks_per_chunk();
    // Enough for several chunks.
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 3 * per_chunk + 5; ++i) {
      blocks.push_back(pool.take());
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back()) % c.align, 0u);
      stamp(blocks.back(), pool.block_size(), static_cast<std::uint8_t>(i));
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_TRUE(stamped(blocks[i], pool.block_size(), static_cast<std::uint8_t>(i))) << i;
    }
    EXPECT_EQ(pool.taken(), blocks.size());
    EXPECT_GE(pool.chunks(), 4u);

    // Every other block back: the next takes reuse exactly those, with no
    // new chunk.
    std::set<void*> given;
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
      pool.give(blocks[i]);
      given.insert(blocks[i]);
    }
    const std::size_t chunks = pool.chunks();
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
      void* again = pool.take();
      EXPECT_EQ(given.erase(again), 1u);
      blocks[i] = again;
    }
    EXPECT_TRUE(given.empty());
    EXPECT_EQ(pool.chunks(), chunks);

    // All back: the chunks go, but for one spare, which serves again.
    for (void* b : blocks) pool.give(b);
    EXPECT_EQ(pool.taken(), 0u);
    EXPECT_EQ(pool.chunks(), 1u);
    void* b = pool.take();
    EXPECT_EQ(pool.chunks(), 1u);
    pool.give(b);
  }
}

TEST(RecordPool, ChunksEmptiedInAnyOrderAreFreed) {
  RecordPool pool(200);
  const std::size_t per_chunk = pool.blocks_per_chunk();
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < 4 * per_chunk; ++i) blocks.push_back(pool.take());
  // From the middle outwards: chunks empty while others are full, partly
  // used or open for takes.
  std::vector<void*> order;
  for (std::size_t i = 0; i < blocks.size() / 2; ++i) {
    order.push_back(blocks[blocks.size() / 2 + i]);
    order.push_back(blocks[blocks.size() / 2 - 1 - i]);
  }
  std::size_t left = blocks.size();
  for (void* b : order) {
    pool.give(b);
    --left;
    // Never more chunks than the blocks left need, one partly used at each
    // end of the emptying range, and the spare.
    ASSERT_LE(pool.chunks(), (left + per_chunk - 1) / per_chunk + 2);
    if (left % 97 == 0) {
      // Takes in between land in chunks still held.
      const std::size_t chunks = pool.chunks();
      void* t = pool.take();
      EXPECT_LE(pool.chunks(), chunks + 1);
      pool.give(t);
    }
  }
  EXPECT_EQ(pool.chunks(), 1u);
}

TEST(RecordPool, ContainersKeepTheirContents) {
  struct Record {
    std::uint64_t key;
    std::string text;
    char pad[40];
  };
  using Map = std::unordered_map<std::uint64_t, Record, std::hash<std::uint64_t>,
                                 std::equal_to<std::uint64_t>,
                                 PoolAllocator<std::pair<const std::uint64_t, Record>>>;
  // A node of GNU's hash map: the next node's address, then the pair.
  const auto node_pool = []() -> RecordPool& {
    using Pair = std::pair<const std::uint64_t, Record>;
    return RecordPool::shared<sizeof(void*) + sizeof(Pair), alignof(Pair)>();
  };
  std::map<std::uint64_t, std::string> expected;
  {
    Map map;
    PooledDeque<Record> deque;
    for (std::uint64_t i = 0; i < 20000; ++i) {
      const std::string text = "record number " + std::to_string(i) + " of a long-lived kind";
      map.emplace(i, Record{i, text, {}});
      deque.push_back(Record{i, text, {}});
      expected.emplace(i, text);
    }
    // Erase a scattered half, refill a part, move the whole map.
    for (std::uint64_t i = 0; i < 20000; i += 2) {
      map.erase(i * 7919 % 20000);
      expected.erase(i * 7919 % 20000);
    }
    for (std::uint64_t i = 20000; i < 25000; ++i) {
      map.emplace(i, Record{i, std::to_string(i), {}});
      expected.emplace(i, std::to_string(i));
    }
    while (deque.size() > 5000) deque.pop_front();
    Map moved = std::move(map);
    ASSERT_EQ(moved.size(), expected.size());
    // The nodes are the pool's (no other test uses a record of this size).
    EXPECT_EQ(node_pool().taken(), moved.size());
    for (const auto& [key, text] : expected) {
      const auto it = moved.find(key);
      ASSERT_NE(it, moved.end()) << key;
      EXPECT_EQ(it->second.key, key);
      EXPECT_EQ(it->second.text, text);
    }
    for (std::size_t i = 0; i < deque.size(); ++i) EXPECT_EQ(deque[i].key, 15000 + i);
  }
  EXPECT_EQ(node_pool().taken(), 0u);
}

TEST(RecordPool, BlocksGoBackFromAnotherThread) {
  RecordPool pool(48);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  std::vector<std::vector<void*>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        made[t].push_back(pool.take());
        stamp(made[t].back(), pool.block_size(), static_cast<std::uint8_t>(t));
        // Takes and gives of all threads interleave.
        if (i % 3 == 2) {
          pool.give(made[t].back());
          made[t].pop_back();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    for (void* b : made[t])
      ASSERT_TRUE(stamped(b, pool.block_size(), static_cast<std::uint8_t>(t)));
  }
  // Records made on one thread and dropped on another.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (void* b : made[(t + 1) % kThreads]) pool.give(b);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(pool.taken(), 0u);
  EXPECT_EQ(pool.chunks(), 1u);
}

}  // namespace
}  // namespace opcua
