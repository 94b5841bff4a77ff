#pragma once

// Runs a node manager's operation for a request. The server serves each
// connection on one single-threaded event loop; a manager operation that
// suspends frees the loop for the other connections, but one that blocks
// its thread would stall all of them. A manager that may block says so
// (`NodeManager::may_block`): its operations run on a pool of their own,
// and the request resumes on its loop once they are done.

#include <utility>

// asio after the standard library: asio picks how it allocates by what the
// library's configuration, once seen, says, and every translation unit must
// pick the same.
#include <asio.hpp>

#include "opcua/node_manager.h"

namespace opcua::server {

// The threads that carry blocking managers' operations (made on first use).
asio::thread_pool& blocking_pool();

// To be awaited at once (`operation` runs before this returns and may refer
// to the caller's locals). Not a coroutine itself: the usual, non-blocking
// case costs no frame of its own.
template <class Operation>
asio::awaitable<void> call_manager(const NodeManager& manager, Operation operation) {
  if (!manager.may_block()) return operation();
  return asio::co_spawn(blocking_pool(), operation(), asio::use_awaitable);
}

}  // namespace opcua::server
