#include "opcua/record_pool.h"

#include <cassert>
#include <cstring>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RECORD_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define RECORD_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define RECORD_POOL_POISON(p, n) ((void)(p), (void)(n))
#define RECORD_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sys/mman.h>
#endif

namespace opcua {

namespace {

// Chunks are mapped on their own where the system allows it: from the heap,
// an aligned chunk leaves a free piece of up to its own size before it,
// which later small blocks fill, and the chunks and those blocks are then
// as mixed as the records were. Elsewhere they come from the heap, aligned.
void* map_chunk(std::size_t bytes) {
#if defined(_WIN32)
  // Windows maps at its allocation granularity, 64 KiB: a chunk of that
  // size comes aligned as it is.
  static_assert(RecordPool::kChunkBytes == 64 * 1024);
  void* p = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return p;
#elif defined(__linux__)
  // Twice the size, to cut an aligned chunk out of it.
  void* p = ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto aligned = (at + bytes - 1) / bytes * bytes;
  if (aligned > at) ::munmap(p, aligned - at);
  if (aligned + bytes < at + 2 * bytes) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), at + 2 * bytes - (aligned + bytes));
  }
  return reinterpret_cast<void*>(aligned);
#else
  return ::operator new(bytes, std::align_val_t(bytes));
#endif
}

void unmap_chunk(void* chunk, std::size_t bytes) {
#if defined(_WIN32)
  (void)bytes;
  ::VirtualFree(chunk, 0, MEM_RELEASE);
#elif defined(__linux__)
  ::munmap(chunk, bytes);
#else
  ::operator delete(chunk, std::align_val_t(bytes));
#endif
}

// Blocks are aligned as a pointer at least (a free block holds the next
// one's address); a chunk's first block as anything.
constexpr std::size_t kMinAlign = alignof(void*);
constexpr std::size_t kMaxAlign = alignof(std::max_align_t);
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kGap = kMaxAlign;
#else
constexpr std::size_t kGap = 0;
#endif

struct FreeBlock {
  FreeBlock* next;
};

}  // namespace

struct RecordPool::Chunk {
  Chunk* prev = nullptr;
  Chunk* next = nullptr;
  FreeBlock* free = nullptr;  // blocks given back
  std::uint32_t used = 0;     // blocks taken
  std::uint32_t fresh = 0;    // blocks never taken yet are those from here on

  static constexpr std::size_t kHeader =
      (sizeof(Chunk*) * 3 + 8 + kMaxAlign - 1) / kMaxAlign * kMaxAlign;
  std::byte* block(std::size_t i, std::size_t stride) {
    return reinterpret_cast<std::byte*>(this) + kHeader + i * stride;
  }
};

RecordPool::RecordPool(std::size_t block_size, std::size_t align)
    : block_size_(round_up(block_size < sizeof(FreeBlock) ? sizeof(FreeBlock) : block_size,
                           align < kMinAlign ? kMinAlign : align)),
      stride_(block_size_ + kGap),
      blocks_per_chunk_((kChunkBytes - Chunk::kHeader) / stride_) {
  if (block_size_ > kChunkBytes / 4 || align > kMaxAlign || (align & (align - 1)) != 0) {
    throw std::bad_alloc();
  }
}

RecordPool::~RecordPool() {
  assert(taken_ == 0);
  if (spare_ != nullptr) {
    RECORD_POOL_UNPOISON(spare_, kChunkBytes);
    unmap_chunk(spare_, kChunkBytes);
  }
}

RecordPool::Chunk* RecordPool::new_chunk() {
  void* memory = map_chunk(kChunkBytes);
  auto* chunk = new (memory) Chunk;
  RECORD_POOL_POISON(chunk->block(0, stride_), kChunkBytes - Chunk::kHeader);
  ++chunks_;
  return chunk;
}

void RecordPool::unlink(Chunk* chunk) noexcept {
  if (chunk->prev != nullptr) chunk->prev->next = chunk->next;
  if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
  if (open_ == chunk) open_ = chunk->next;
  chunk->prev = chunk->next = nullptr;
}

void RecordPool::push_front(Chunk* chunk) noexcept {
  chunk->prev = nullptr;
  chunk->next = open_;
  if (open_ != nullptr) open_->prev = chunk;
  open_ = chunk;
}

void* RecordPool::take() {
  std::lock_guard lock(mutex_);
  if (open_ == nullptr)
    push_front(spare_ != nullptr ? std::exchange(spare_, nullptr) : new_chunk());
  Chunk* chunk = open_;
  std::byte* block;
  if (chunk->free != nullptr) {
    FreeBlock* head = chunk->free;
    RECORD_POOL_UNPOISON(head, block_size_);
    chunk->free = head->next;
    block = reinterpret_cast<std::byte*>(head);
  } else {
    block = chunk->block(chunk->fresh++, stride_);
    RECORD_POOL_UNPOISON(block, block_size_);
  }
  if (++chunk->used == blocks_per_chunk_) unlink(chunk);
  ++taken_;
  return block;
}

void RecordPool::give(void* block) noexcept {
  if (block == nullptr) return;
  auto* chunk = reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) &
                                         ~std::uintptr_t{kChunkBytes - 1});
  std::lock_guard lock(mutex_);
  --taken_;
  const bool was_full = chunk->used == blocks_per_chunk_;
  if (--chunk->used == 0) {
    if (!was_full) unlink(chunk);
    // An empty chunk starts afresh: its blocks are all untouched again.
    RECORD_POOL_POISON(chunk->block(0, stride_), kChunkBytes - Chunk::kHeader);
    if (spare_ == nullptr) {
      chunk->free = nullptr;
      chunk->fresh = 0;
      spare_ = chunk;
    } else {
      --chunks_;
      RECORD_POOL_UNPOISON(chunk, kChunkBytes);
      chunk->~Chunk();
      unmap_chunk(chunk, kChunkBytes);
    }
    return;
  }
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = chunk->free;
  chunk->free = freed;
  RECORD_POOL_POISON(freed, block_size_);
  if (was_full) push_front(chunk);
}

std::size_t RecordPool::chunks() const {
  std::lock_guard lock(mutex_);
  return chunks_;
}

std::size_t RecordPool::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace opcua
