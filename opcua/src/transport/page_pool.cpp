/*
 * Hands out page-sized blocks from 64-block slabs kept in a vector sorted by base address, each
 * slab tracking its free blocks in one bit mask. `take` picks the lowest slab with a free bit and
 * clears that bit, mapping and inserting a new slab in address order when none has one. `give`
 * finds the slab by binary search and sets the bit again. `release` unmaps slabs whose mask is
 * back to `kAllFree` and drops the pages under runs of free blocks in the others. One mutex guards
 * the slab vector for all of them.
 */
#include "transport/page_pool.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Free blocks are poisoned and taken blocks unpoisoned, so under AddressSanitizer any access to a
// block that is not currently taken is reported; elsewhere both only cast their arguments to void.
#define KORVO_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KORVO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KORVO_POISON(p, n) ((void)(p), (void)(n))
#define KORVO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace opcua::tcp {

namespace {

constexpr std::size_t kSlabBytes = PagePool::kSlabBytes;

// Slabs are mapped on their own where the system allows it, so that an
// empty one goes back whole; elsewhere they come from the heap, aligned.
std::uint8_t* map_slab() {
#if defined(__linux__)
  // A private anonymous mapping starts as zeros; failure becomes std::bad_alloc, as `take`
  // promises its callers.
  void* p = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<std::uint8_t*>(p);
#else
  auto* base =
      static_cast<std::uint8_t*>(::operator new (kSlabBytes, std::align_val_t{PagePool::kBlock}));
#endif
  // A new slab has no block taken, so all of it starts poisoned; `take` unpoisons one block at a
  // time.
  KORVO_POISON(base, kSlabBytes);
  return base;
}

void unmap_slab(std::uint8_t* base) {
  // Undoes the poisoning of `map_slab` before the range goes back to the system or the heap.
  KORVO_UNPOISON(base, kSlabBytes);
#if defined(__linux__)
  ::munmap(base, kSlabBytes);
#else
  ::operator delete (base, std::align_val_t{PagePool::kBlock});
#endif
}

// Drops the pages of blocks [first, last) of a slab that stays.
void drop_pages([[maybe_unused]] std::uint8_t* base, [[maybe_unused]] std::size_t first,
                [[maybe_unused]] std::size_t last) {
#if defined(__linux__)
  // Asked once per process; the result is reused by every later call.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Only whole pages: with pages larger than a block, a page may hold a
  // block still in use.
  auto from = reinterpret_cast<std::uintptr_t>(base + first * PagePool::kBlock);
  // Example with 4096-byte pages: blocks [2, 5) give from = base + 8192 and to = base + 20480,
  // both page multiples, so three pages go. With 16384-byte pages, from rounds up and to rounds
  // down to base + 16384, and nothing is dropped.
  const auto to = reinterpret_cast<std::uintptr_t>(base + last * PagePool::kBlock) / page * page;
  from = (from + page - 1) / page * page;
  // The range stays mapped; the kernel frees its pages, and they read as zeros when touched again.
  if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#endif
}

}  // namespace

PagePool::~PagePool() {
  for (const auto& s : slabs_) {
    assert(s.free == kAllFree);
    unmap_slab(s.base);
  }
}

PagePool& PagePool::shared() {
  // Never destroyed: a connection may outlive static destruction's order.
  static auto* pool = new PagePool;
  return *pool;
}

std::uint8_t* PagePool::take() {
  std::lock_guard lock(mutex_);
  // First fit in address order: the lowest slab with any free bit.
  auto it = std::find_if(slabs_.begin(), slabs_.end(), [](const Slab& s) { return s.free != 0; });
  if (it == slabs_.end()) {
    // If inserting into the vector throws, the new slab is unmapped again before the exception
    // goes on.
    Slab slab{map_slab(), kAllFree};
    try {
      it = slabs_.insert(
          std::upper_bound(slabs_.begin(), slabs_.end(), slab.base,
                           [](const std::uint8_t* b, const Slab& s) { return b < s.base; }),
          slab);
    } catch (...) {
      unmap_slab(slab.base);
      throw;
    }
  }
  // The lowest free block of the slab. Under AddressSanitizer only even bits are ever set, so odd
  // blocks are never handed out.
  const auto i = static_cast<std::size_t>(std::countr_zero(it->free));
  it->free &= ~(std::uint64_t{1} << i);
  KORVO_UNPOISON(it->base + i * kBlock, kBlock);
  return it->base + i * kBlock;
}

std::vector<PagePool::Slab>::iterator PagePool::slab_of(const std::uint8_t* block) {
  auto it = std::upper_bound(slabs_.begin(), slabs_.end(), block,
                             [](const std::uint8_t* b, const Slab& s) { return b < s.base; });
  // `block` must lie in one of this pool's slabs; an address below all of them trips this in debug
  // builds.
  assert(it != slabs_.begin());
  return std::prev(it);
}

void PagePool::give(std::uint8_t* block) {
  std::lock_guard lock(mutex_);
  const auto it = slab_of(block);
  // Example: a block at base + 12288 is block 3.
  const auto i = static_cast<std::size_t>(block - it->base) / kBlock;
  assert(i < kSlabBlocks && (it->free & (std::uint64_t{1} << i)) == 0);
  it->free |= std::uint64_t{1} << i;
  KORVO_POISON(block, kBlock);
}

std::size_t PagePool::release() {
  std::lock_guard lock(mutex_);
  std::size_t unmapped = 0;
  for (auto& s : slabs_) {
    // A slab with nothing taken is unmapped and its base set to null; the erase after the loop
    // removes it without disturbing this iteration.
    if (s.free == kAllFree) {
      unmap_slab(s.base);
      s.base = nullptr;
      unmapped += kSlabBytes;
      continue;
    }
    // Each run of free blocks.
    for (std::size_t i = 0; i < kSlabBlocks;) {
      if ((s.free >> i & 1) == 0) {
        ++i;
        continue;
      }
      // For a mask whose bits 4 to 6 are set, i stops at 4, end runs on to 7, and blocks [4, 7)
      // are dropped in one call.
      std::size_t end = i;
      while (end < kSlabBlocks && (s.free >> end & 1) != 0) ++end;
      drop_pages(s.base, i, end);
      i = end;
    }
  }
  std::erase_if(slabs_, [](const Slab& s) { return s.base == nullptr; });
  return unmapped;
}

std::size_t PagePool::mapped() const {
  std::lock_guard lock(mutex_);
  // Counts whole slabs, whether their blocks are taken or not.
  return slabs_.size() * kSlabBytes;
}

}  // namespace opcua::tcp
