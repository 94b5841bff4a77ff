#pragma once

// Blocks of one page for the connections' receive buffers, kept out of the
// heap. A wave of connections (a port scan, a client fleet reconnecting)
// otherwise leaves each one's buffer between small records that outlive it
// (asio keeps a socket's reactor record for reuse, never freeing it), and
// the heap cannot give back a page that still holds one of those: after the
// wave is reclaimed, the process stays at its peak. From slabs of their own,
// the buffers leave the heap dense, and their pages go back to the system
// with `release` once the wave is over.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace opcua::tcp {

class PagePool {
 public:
  static constexpr std::size_t kBlock = 4096;
  // Blocks per slab: one bit each in the slab's free mask.
  static constexpr std::size_t kSlabBlocks = 64;
  static constexpr std::size_t kSlabBytes = kBlock * kSlabBlocks;

  PagePool() = default;
  // Every block must have been given back.
  ~PagePool();
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // The pool of every connection in the process.
  static PagePool& shared();

  // A block of `kBlock` bytes, its contents undefined; throws
  // std::bad_alloc when no memory is left. Any thread.
  std::uint8_t* take();
  // Gives back a block of `take`. Any thread.
  void give(std::uint8_t* block);
  // Hands the system the memory of the blocks given back: slabs with none
  // taken are unmapped, the pages of free blocks in the others are dropped
  // (they read as zeros when taken again). Returns the bytes unmapped.
  std::size_t release();
  // The bytes of the slabs mapped now.
  std::size_t mapped() const;

 private:
  struct Slab {
    std::uint8_t* base;
    std::uint64_t free;  // bit i: block i is free
  };
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer every other block stays poisoned and is never
  // handed out: a read or write past a block's end is caught as on the heap.
  static constexpr std::uint64_t kAllFree = 0x5555555555555555u;
#else
  static constexpr std::uint64_t kAllFree = ~std::uint64_t{0};
#endif
  // The slab holding `block`; the mutex is held.
  std::vector<Slab>::iterator slab_of(const std::uint8_t* block);

  mutable std::mutex mutex_;
  // Ordered by address, so that `take` fills the lowest slabs first (the
  // long-lived connections gather there and the others' slabs empty) and
  // `give` finds a block's slab by a binary search.
  std::vector<Slab> slabs_;
};

// A block of a `PagePool`, given back when the owner goes.
class PageBlock {
 public:
  PageBlock() = default;
  explicit PageBlock(PagePool& pool) : pool_(&pool), block_(pool.take()) {}
  PageBlock(PageBlock&& o) noexcept : pool_(o.pool_), block_(o.block_) { o.block_ = nullptr; }
  PageBlock& operator=(PageBlock&& o) noexcept {
    if (this != &o) {
      reset();
      pool_ = o.pool_;
      block_ = o.block_;
      o.block_ = nullptr;
    }
    return *this;
  }
  ~PageBlock() { reset(); }
  void reset() {
    if (block_) pool_->give(block_);
    block_ = nullptr;
  }
  std::uint8_t* get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }

 private:
  PagePool* pool_ = nullptr;
  std::uint8_t* block_ = nullptr;
};

}  // namespace opcua::tcp
