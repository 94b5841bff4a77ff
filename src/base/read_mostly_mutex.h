#pragma once

// A reader-writer lock for data that many threads read at once and few
// write: readers count themselves in one of several padded counters (a
// thread keeps its counter for life), so concurrent readers do not bounce one
// cache line between cores as a single reader count does. A writer raises
// its flag, then waits until every counter has drained; a reader that finds
// the flag raised steps back and sleeps until the writer is done, so a
// writer waits only for the readers already inside.
//
// Meets the SharedMutex requirements (std::shared_lock, std::unique_lock).
// Not recursive: a thread that holds it for reading must not take it again
// (a waiting writer would deadlock both), as with std::shared_mutex.
// A shared lock must be released on the thread that took it (the count sits
// in that thread's slot): never hold one across a co_await.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace korvo {

class ReadMostlyMutex {
 public:
  ReadMostlyMutex() = default;
  ReadMostlyMutex(const ReadMostlyMutex&) = delete;
  ReadMostlyMutex& operator=(const ReadMostlyMutex&) = delete;

  void lock_shared() {
    auto& readers = counters_[thread_counter()].readers;
    for (;;) {
      // Sequentially consistent on both sides: either this reader sees the
      // writer's flag, or the writer sees this reader's count.
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writing_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_release);
      std::lock_guard wait(writer_);  // held by the writer until it is done
    }
  }
  bool try_lock_shared() {
    auto& readers = counters_[thread_counter()].readers;
    readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writing_.load(std::memory_order_seq_cst)) return true;
    readers.fetch_sub(1, std::memory_order_release);
    return false;
  }
  void unlock_shared() {
    counters_[thread_counter()].readers.fetch_sub(1, std::memory_order_release);
  }

  void lock() {
    writer_.lock();
    writing_.store(true, std::memory_order_seq_cst);
    for (auto& c : counters_) {
      while (c.readers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
  }
  bool try_lock() {
    if (!writer_.try_lock()) return false;
    writing_.store(true, std::memory_order_seq_cst);
    for (auto& c : counters_) {
      if (c.readers.load(std::memory_order_acquire) != 0) {
        unlock();
        return false;
      }
    }
    return true;
  }
  void unlock() {
    writing_.store(false, std::memory_order_release);
    writer_.unlock();
  }

 private:
  static constexpr std::size_t kCounters = 16;

  // Threads take the counters in turn, so the first kCounters threads that
  // read never share one.
  static std::size_t thread_counter() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kCounters;
    return mine;
  }

  // Two lines each: some cores fetch lines in pairs.
  struct alignas(128) Counter {
    std::atomic<std::uint32_t> readers{0};
  };

  std::array<Counter, kCounters> counters_;
  alignas(128) std::atomic<bool> writing_{false};
  std::mutex writer_;
};

}  // namespace korvo
