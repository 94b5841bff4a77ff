#pragma once

// Reads for the raw-socket test clients that give up after a while: a
// server that misses a deadline (or never answers) fails the test at once
// instead of leaving it blocked until the test runner's time-out.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <system_error>

namespace opcua::testing {

// Far above any answer or deadline a test waits for, even under sanitizers
// on a loaded machine.
inline constexpr std::chrono::seconds kReadPatience{30};

// Fills `buffer` from `socket`; `io` is the socket's io_context, which no one
// else runs. On time-out the test fails and `asio::error::timed_out` comes
// back.
inline std::error_code read_within(asio::io_context& io, asio::ip::tcp::socket& socket,
                                   asio::mutable_buffer buffer,
                                   std::chrono::steady_clock::duration patience = kReadPatience) {
  std::optional<std::error_code> result;
  asio::async_read(socket, buffer, [&](std::error_code ec, std::size_t) { result = ec; });
  io.restart();
  io.run_for(patience);
  if (result) return *result;
  ADD_FAILURE() << "the server sent nothing for "
                << std::chrono::duration_cast<std::chrono::seconds>(patience).count() << " s";
  socket.cancel();
  io.restart();
  io.run();  // the read ends with operation_aborted
  return asio::error::timed_out;
}

// The same, throwing std::system_error on any error, as asio::read does.
inline void read_within_or_throw(asio::io_context& io, asio::ip::tcp::socket& socket,
                                 asio::mutable_buffer buffer) {
  if (const auto ec = read_within(io, socket, buffer)) throw std::system_error(ec);
}

}  // namespace opcua::testing
