/*
 * Tests ReadMostlyMutex through the standard lock wrappers. Readers racing two writers must never
 * see a half-finished write, and writers must exclude each other. A writer that is waiting, and
 * then one that holds the lock, must keep new readers out until the writer is done. eventually()
 * polls every millisecond and gives up after five seconds.
 */
#include "base/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to five seconds.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ReadMostlyMutex, ReadersNeverSeeAHalfWriteAndWritersExcludeEachOther) {
  ReadMostlyMutex mutex;
  // Written in two steps under the write lock; a reader inside must find
  // them equal. `total` counts the writes without any atomics.
  volatile long first = 0, second = 0;
  long total = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock lock(mutex);
        if (first != second) ++torn;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock lock(mutex);
        first = first + 1;
        // Yielding between the two increments widens the gap in which a reader admitted beside the
        // writer would find first and second unequal.
        std::this_thread::yield();
        second = second + 1;
        ++total;
      }
    });
  }
  for (auto& t : writers) t.join();
  // The readers must really have run before they are stopped.
  ASSERT_TRUE(eventually([&] { return reads > 1000; }));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  // Two writers with 2000 writes each make 4000. total is a plain long, so reaching this count
  // also shows the writers never overlapped.
  EXPECT_EQ(total, 4000);
  EXPECT_EQ(first, 4000);
}

TEST(ReadMostlyMutex, AWriterWaitsForTheReaderInsideAndHoldsNewReadersBack) {
  ReadMostlyMutex mutex;
  mutex.lock_shared();  // the reader inside
  std::atomic<bool> writing{false}, release_writer{false};
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    writing = true;
    while (!release_writer) std::this_thread::sleep_for(1ms);
  });
  // Once the writer waits, a new reader (another thread) is turned away.
  auto other_reader_gets_in = [&] {
    bool got = false;
    std::thread([&] {
      got = mutex.try_lock_shared();
      if (got) mutex.unlock_shared();
    }).join();
    return got;
  };
  // A failed try_lock_shared from a fresh thread shows that the writer has queued behind the
  // reader.
  ASSERT_TRUE(eventually([&] { return !other_reader_gets_in(); }));
  // Gives a writer that would wrongly get in beside the reader time to set writing.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writing) << "the writer went in beside a reader";
  EXPECT_FALSE(mutex.try_lock());

  mutex.unlock_shared();
  ASSERT_TRUE(eventually([&] { return writing.load(); }));
  // While the writer holds the lock, readers stay out.
  EXPECT_FALSE(other_reader_gets_in());
  release_writer = true;
  writer.join();
  // Once the writer has released the lock, readers get in again.
  EXPECT_TRUE(other_reader_gets_in());
  ASSERT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace korvo
