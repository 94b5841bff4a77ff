#pragma once

// Runs a node manager's operation for a request. The server serves each
// connection on one single-threaded event loop; a manager operation that
// suspends frees the loop for the other connections, but one that blocks
// its thread would stall all of them. A manager that may block says so
// (`NodeManager::may_block`): its operations run on a pool of their own,
// and the request resumes on its loop once they are done.

#include <asio.hpp>

#include "opcua/node_manager.h"

namespace opcua::server {

// The threads that carry blocking managers' operations (made on first use).
asio::thread_pool& blocking_pool();

template <class Operation>
asio::awaitable<void> call_manager(const NodeManager& manager, Operation operation) {
  if (!manager.may_block()) {
    co_await operation();
    co_return;
  }
  co_await asio::co_spawn(blocking_pool(), operation(), asio::use_awaitable);
}

}  // namespace opcua::server
