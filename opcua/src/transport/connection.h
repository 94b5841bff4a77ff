#pragma once

// One UA-TCP connection on its own strand: the Hello handshake (with a
// time-out for a peer that never says Hello), reading whole chunks within the
// negotiated size, and an ordered write queue that any thread may feed. What
// the chunks mean is the business of the secure channel behind `ChunkSink`.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "transport/tcp_messages.h"

namespace opcua::tcp {

class Connection;

// Receives the chunks of one connection after its handshake, on the
// connection's strand.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // `chunk` holds one whole chunk (`header.size` bytes). A non-zero status
  // ends the connection with an ERR message carrying it.
  virtual std::uint32_t on_chunk(Connection& connection, const Header& header,
                                 std::vector<std::uint8_t>& chunk) = 0;
  // The connection has ended (either side); called once.
  virtual void on_closed() = 0;
};

struct ConnectionSettings {
  TransportLimits limits;
  std::chrono::milliseconds hello_timeout{10000};
  // Bytes queued for writing beyond which the connection is dropped: a peer
  // that stops reading must not make us buffer without bound.
  std::size_t max_write_backlog = 64u << 20;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Connection(asio::ip::tcp::socket socket, ConnectionSettings settings);

  // Binds the sink and starts the read loop on the strand.
  void start(std::shared_ptr<ChunkSink> sink);

  // Queues bytes (one or more whole chunks) for sending, from any thread.
  void send(std::vector<std::uint8_t> bytes);
  // Sends an ERR message and closes, from any thread.
  void fail(std::uint32_t status, std::string reason);
  // Closes without a message, from any thread.
  void close();

  // Valid once the handshake is done (readers on the strand, or later).
  const Negotiated& negotiated() const { return negotiated_; }
  const std::string& endpoint_url() const { return endpoint_url_; }
  const Strand& strand() const { return strand_; }
  bool closed() const { return closed_.load(); }
  // Nothing queued is left to write (or the connection is closed), from any
  // thread.
  bool flushed() const { return write_bytes_.load() == 0; }

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<bool> handshake();
  // Makes at least `n` received bytes available from `in_begin_`.
  asio::awaitable<void> fill(std::size_t n);
  void queue(std::vector<std::uint8_t> bytes, bool close_after);
  // Writes what the socket takes at once; the rest goes to the write loop.
  void write_now(std::vector<std::uint8_t> bytes);
  asio::awaitable<void> write_loop();
  void shut();

  asio::ip::tcp::socket socket_;
  Strand strand_;
  ConnectionSettings settings_;
  std::shared_ptr<ChunkSink> sink_;
  Negotiated negotiated_;
  std::string endpoint_url_;
  asio::steady_timer hello_timer_;
  // Received bytes not yet taken: [in_begin_, in_end_) of `in_`.
  std::vector<std::uint8_t> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::deque<std::vector<std::uint8_t>> writes_;
  std::atomic<std::size_t> write_bytes_{0};
  bool writing_ = false;
  bool close_after_writes_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace opcua::tcp
