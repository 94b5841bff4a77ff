#pragma once

// Blocks of one size for long-lived records that are made in bulk, such as
// a hundred thousand monitored items created by a few large calls.
//
// From the heap, each such record lands between the temporaries of the call
// that made it (the decoded request, its answer, the first notifications),
// and once those are freed the heap is left full of holes a few hundred
// bytes wide, one between every two records: free, but on pages that still
// hold records, so they never go back to the system. Measured at 100,000
// subscribed items that was about 100 B per item. Records from chunks of
// their own leave the temporaries' memory in one piece, whose pages the
// allocator can give back.
//
// A chunk that empties goes back to the heap (one spare is kept, so that a
// record made and deleted at a chunk's edge does not take and free a chunk
// each time). Within a chunk, freed blocks are reused first, and the
// chunk last given a block back is the first to hand one out again.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

namespace opcua {

class RecordPool {
 public:
  // A chunk's bytes; chunks are aligned to their size, so that a block
  // finds its chunk from its own address.
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  // Blocks of `block_size` bytes (at most a quarter of a chunk), aligned to
  // `align` (a power of two up to `alignof(std::max_align_t)`) and at least
  // as a pointer. A record's own alignment saves the padding of rounding
  // every block up to the largest one.
  explicit RecordPool(std::size_t block_size, std::size_t align = alignof(std::max_align_t));
  // Every block must have been given back.
  ~RecordPool();
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A block; throws std::bad_alloc when no memory is left. Any thread.
  void* take();
  // Gives back a block of `take`. Any thread.
  void give(void* block) noexcept;

  std::size_t block_size() const { return block_size_; }
  std::size_t blocks_per_chunk() const { return blocks_per_chunk_; }
  // The chunks held now, the spare one included.
  std::size_t chunks() const;
  // The blocks taken now.
  std::size_t taken() const;

  // The pool of every record of `Size` bytes and `Align` alignment in the
  // process; it lives until the process ends.
  template <std::size_t Size, std::size_t Align>
  static RecordPool& shared() {
    static RecordPool* const pool = new RecordPool(Size, Align);
    return *pool;
  }

 private:
  struct Chunk;
  static constexpr std::size_t round_up(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
  }
  Chunk* new_chunk();
  void unlink(Chunk* chunk) noexcept;
  void push_front(Chunk* chunk) noexcept;

  const std::size_t block_size_;
  // From one block to the next: the block, and under AddressSanitizer a
  // poisoned gap after it, so that a write past a record's end is caught
  // as on the heap.
  const std::size_t stride_;
  const std::size_t blocks_per_chunk_;
  mutable std::mutex mutex_;
  // The chunks with a free block, the one to take from first at the head.
  Chunk* open_ = nullptr;
  Chunk* spare_ = nullptr;
  std::size_t chunks_ = 0;
  std::size_t taken_ = 0;
};

// An allocator whose allocations of `N` objects (one by default: a map's
// nodes) come from the shared pool of their size, for containers of
// long-lived records; other sizes (a hash map's buckets) come from the heap
// as usual.
template <class T, std::size_t N = 1>
class PoolAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = PoolAllocator<U, N>;
  };
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U, N>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(std::size_t n) {
    if (n == N) return static_cast<T*>(pool().take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == N) {
      pool().give(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }

  friend bool operator==(const PoolAllocator&, const PoolAllocator&) noexcept { return true; }

 private:
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned records are not pooled");
  static RecordPool& pool() { return RecordPool::shared<sizeof(T) * N, alignof(T)>(); }
};

// The objects per block of a std::deque of T in GNU's library, whose blocks
// are then pooled (`PooledDeque`); with another library the blocks differ
// and simply come from the heap.
template <class T>
inline constexpr std::size_t kDequeBlockObjects = sizeof(T) < 512 ? 512 / sizeof(T) : 1;

// A deque of long-lived records whose blocks come from a pool.
template <class T>
using PooledDeque = std::deque<T, PoolAllocator<T, kDequeBlockObjects<T>>>;

}  // namespace opcua
