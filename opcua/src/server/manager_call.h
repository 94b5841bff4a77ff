#pragma once

// Runs a node manager's operation for a request. The server serves each
// connection on one single-threaded event loop; a manager operation that
// suspends frees the loop for the other connections, but one that blocks
// its thread would stall all of them. A manager that may block says so
// (`NodeManager::may_block`): its operations run on a pool of their own,
// and the request resumes on its loop once they are done.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

// asio after the standard library: asio picks how it allocates by what the
// library's configuration, once seen, says, and every translation unit must
// pick the same.
#include <asio.hpp>

#include "opcua/node_manager.h"

namespace opcua::server {

// The threads that carry blocking managers' operations (made on first use).
asio::thread_pool& blocking_pool();

// The blocking operations in flight whose requests resume on a loop (a
// service of that loop's io_context). Such an operation refers to its
// request's frame and hands the request back to the loop when it ends, at
// any time, even after the loop stopped: the loop must not be freed before
// they are all done.
class BlockingCalls : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit BlockingCalls(asio::execution_context& loop) : service(loop) {}

  void begin();
  // The last touch of the loop by an operation that ended.
  void end();
  std::size_t in_flight();
  void wait_until_none();

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t in_flight_ = 0;
};

// Runs `operation` on the blocking pool and resumes on the caller's loop.
asio::awaitable<void> call_blocking(asio::awaitable<void> operation);

// To be awaited at once (`operation` runs before this returns and may refer
// to the caller's locals). Not a coroutine itself: the usual, non-blocking
// case costs no frame of its own.
template <class Operation>
asio::awaitable<void> call_manager(const NodeManager& manager, Operation operation) {
  if (!manager.may_block()) return operation();
  return call_blocking(operation());
}

}  // namespace opcua::server
