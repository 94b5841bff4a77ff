#pragma once

// One UA-TCP connection on its own event loop: the Hello handshake (with a
// time-out for a peer that never says Hello), reading whole chunks within the
// negotiated size, and an ordered write queue that any thread may feed. What
// the chunks mean is the business of the secure channel behind `ChunkSink`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "transport/connection_read.h"
#include "transport/page_pool.h"
#include "transport/tcp_messages.h"

namespace opcua::tcp {

class Connection;

// Receives the chunks of one connection after its handshake, on the
// connection's loop.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // `chunk` holds one whole chunk (`header.size` bytes), in the connection's
  // receive buffer: it may be changed in place (decrypted) but is gone once
  // the call returns. A non-zero status ends the connection with an ERR
  // message carrying it.
  virtual std::uint32_t on_chunk(Connection& connection, const Header& header,
                                 std::span<std::uint8_t> chunk) = 0;
  // The ERR reason of the last non-zero status of `on_chunk`: a fixed short
  // text naming the check, never anything the peer sent.
  virtual std::string_view failure_reason() const { return {}; }
  // The connection has ended (either side); called once.
  virtual void on_closed() = 0;
  // Chunks of a message have come but not its final one.
  virtual bool message_pending() const { return false; }
};

// A number of bytes that all connections of a server share (half-received
// requests, unsent responses): one peer or a few must not make the server
// hold memory without bound. Any thread.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}  // 0: no limit
  // Takes `n` bytes; false, taking nothing, when they do not fit.
  bool take(std::size_t n) {
    auto used = used_.load();
    do {
      if (limit_ != 0 && (used > limit_ || n > limit_ - used)) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(std::size_t n) { used_ -= n; }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

struct ConnectionSettings {
  TransportLimits limits;
  // For the Hello, and after the Acknowledge for the channel to open (the
  // sink then sets its own deadlines with `set_deadline`).
  std::chrono::milliseconds hello_timeout{10000};
  // For the rest of a chunk, or for the next chunk of a message, once some
  // of it has come: a peer must not hold a connection with half a message.
  std::chrono::milliseconds chunk_timeout{10000};
  // Bytes queued for writing beyond which the connection is dropped: a peer
  // that stops reading must not make us buffer without bound.
  std::size_t max_write_backlog = 64u << 20;
  // What every connection's backlog together may reach; null: no limit.
  std::shared_ptr<ByteBudget> write_budget;
  // The socket came from a listener whose connections say with each read
  // how much is left (`accepted_counting`): no option to set per connection.
  bool counts_what_is_left = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The connection's loop: an io_context that one thread runs, so that
  // everything done there is serialised without a strand (whose executor
  // costs allocations per operation).
  using Executor = asio::io_context::executor_type;

  // `socket` belongs to an io_context run by a single thread; throws
  // std::invalid_argument for any other executor.
  Connection(asio::ip::tcp::socket socket, ConnectionSettings settings);
  // Served on `loop` while its socket, of `protocol`, still belongs to the
  // accepting thread's loop: `start` answers a Hello that came with the
  // connection from there and only then moves the socket to `loop`. Moved
  // with the Hello already taken, the socket has nothing to report, so
  // `loop` first wakes for the next message instead of once for nothing.
  // With `handshake_slot` (one unit of it taken by the caller) the
  // connection stays on the accepting loop until its secure channel is open
  // (the sink set the channel id while handling an OPN) and moves to `loop`
  // only then: a loop that is busy accepting does the handshakes' key work
  // back to back instead of waking another loop for each. The unit goes back
  // exactly once, when the connection moves or ends before that.
  Connection(asio::ip::tcp::socket socket, ConnectionSettings settings, Executor loop,
             asio::ip::tcp protocol, std::shared_ptr<ByteBudget> handshake_slot = nullptr);
  ~Connection();

  // Binds the sink, starts the Hello deadline and the read loop, which
  // runs on the connection's loop once the first bytes came.
  void start(std::shared_ptr<ChunkSink> sink);

  // Queues bytes (one or more whole chunks) for sending, from any thread.
  void send(std::vector<std::uint8_t> bytes);
  // The same on the loop, from a buffer the caller keeps: written at once
  // when nothing is queued, and copied only for what the socket does not
  // take. So a channel can encode into one scratch buffer for all its
  // responses.
  void send_here(std::span<const std::uint8_t> bytes);
  // Sends an ERR message and closes, from any thread.
  void fail(std::uint32_t status, std::string reason);
  // Closes without a message, from any thread.
  void close();
  // On the loop: replaces the connection's deadline; when it passes the
  // connection fails with BadTimeout, logging `reason`.
  void set_deadline(std::chrono::milliseconds after, std::string reason);
  // When the server is full, the oldest connection whose channel carries no
  // activated session makes room (from any thread).
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  void set_channel_id(std::uint32_t id) { channel_id_ = id; }
  std::uint32_t channel_id() const { return channel_id_.load(); }

  // Valid once the handshake is done (readers on the loop, or later).
  const Negotiated& negotiated() const { return negotiated_; }
  const std::string& endpoint_url() const { return endpoint_url_; }
  const Executor& executor() const { return executor_; }
  // The calling thread runs the connection's loop.
  bool on_loop() const { return executor_.running_in_this_thread(); }
  bool closed() const { return closed_.load(); }
  // Nothing queued is left to write (or the connection is closed), from any
  // thread.
  bool flushed() const { return write_bytes_.load() == 0; }

 private:
  // The handshake, then the chunks (`serve_chunks`).
  asio::awaitable<void> read_loop();
  // Hands every whole chunk buffered to the sink, then waits for more
  // bytes (`read_more`) or ends the reading. Plain calls and a completion
  // handler per read, no coroutine: a small request's cycle costs no
  // coroutine resumption.
  void serve_chunks();
  // Reads at least part of what the socket holds next, then serves again;
  // `n`: the bytes the next step needs from `in_begin_`.
  void read_more(std::size_t n);
  // The reading ended (the peer left, the connection closed or failed).
  void end_reading();
  // Reads what the socket holds now, without waiting; false when it holds
  // nothing or the connection ended.
  bool take_first_bytes();
  // Answers the Hello from the buffer: nothing when it is refused (the
  // connection fails), 0 when it was taken, else the bytes it needs buffered.
  std::optional<std::size_t> take_hello();
  // Moves the socket from the accepting loop to the connection's own (see
  // the constructor); it stays where it is when that is not possible. True
  // when it moved.
  bool move_to_loop();
  // On the accepting loop, once the OPN has opened the channel (and given
  // the handshake slot back), before the next chunk is handled: moves the
  // socket, the timers and the read loop to the connection's own loop.
  // False when the connection stays (it is writing or closing, or the socket
  // could not move); while it writes, the next chunk tries again.
  bool move_after_open();
  // Starts the read loop on the connection's loop: at once (`at_once`, or
  // when bytes are buffered), else once the socket has bytes.
  void read_on_loop(bool at_once);
  void give_slot();
  // Waits for `deadline_at_` on the deadline timer.
  void arm_deadline();
  asio::awaitable<bool> handshake();
  // Makes at least `n` received bytes available from `in_begin_`; false
  // when the connection ended first.
  asio::awaitable<bool> fill(std::size_t n);
  // Before a read for `n` bytes: room for them (and the chunk deadline when
  // a part came); the room to read into from `in_end_`.
  std::size_t prepare_read(std::size_t n);
  // After a read of `got` bytes into `room`.
  void took(std::size_t got, std::size_t room);
  // Reads, without the reactor, what the last read left in the socket (as
  // the kernel said) towards `n` buffered bytes; false when it read nothing.
  bool read_waiting(std::size_t n);
  // At least `n` received bytes are there already: no `fill` (and no
  // coroutine of its own) needed.
  bool buffered(std::size_t n) const { return in_end_ - in_begin_ >= n; }
  // Makes room for `n` bytes from `in_begin_` (moving what is buffered to
  // the front, or into a larger block).
  void make_room(std::size_t n);
  // Before reading more bytes: starts the chunk deadline when part of a
  // chunk or of a message has come.
  void watch_partial();
  void arm_chunk_timer(std::chrono::steady_clock::time_point due);
  void queue(std::vector<std::uint8_t> bytes, bool close_after);
  // Counts `n` more bytes waiting to be written; false when that goes beyond
  // the connection's backlog or the server's budget (nothing is counted).
  bool hold(std::size_t n);
  void release(std::size_t n);
  // Writes what the socket takes at once; the rest goes to the write loop.
  void write_now(std::span<const std::uint8_t> bytes);
  asio::awaitable<void> write_loop();
  void shut();

  asio::ip::tcp::socket socket_;
  ReadState read_state_;  // of socket_
  Executor executor_;
  // Set while the socket still belongs to the accepting loop.
  std::optional<asio::ip::tcp> move_protocol_;
  // While the connection keeps the accepting loop for its handshake: its
  // own loop, and the slot it holds (see the constructor).
  Executor home_;
  std::shared_ptr<ByteBudget> slot_;
  // The channel opened on the accepting loop; the connection moves before
  // its next chunk.
  bool move_after_open_ = false;
  ConnectionSettings settings_;
  std::shared_ptr<ChunkSink> sink_;
  Negotiated negotiated_;
  std::string endpoint_url_;
  // The deadline of the handshake, then of the channel (see `set_deadline`).
  // A later deadline leaves the armed wait alone: when it fires early, it
  // waits again for the rest, so a deadline that is pushed back (the
  // handshake's by the channel's) costs no cancelled wait.
  asio::steady_timer deadline_timer_;
  std::string deadline_reason_;
  std::chrono::steady_clock::time_point deadline_at_;
  bool deadline_armed_ = false;
  // Atomic, as are the chunk timer's: a wait of the accepting loop that had
  // fired when the connection moved still runs there, and must find itself
  // stale without racing with the connection's own loop.
  std::atomic<std::uint64_t> deadline_round_{0};
  // Runs while part of a chunk or of a message has come. A large request
  // comes in several reads and chunks, each of which would arm and cancel
  // the timer (a system call each): so the timer stays armed past a chunk's
  // end, and when it fires it looks at when the part waited for now began
  // (`partial_since_`, unset while nothing is awaited) and waits on for the
  // rest of that part's time.
  asio::steady_timer chunk_timer_;
  bool chunk_timer_armed_ = false;
  std::optional<std::chrono::steady_clock::time_point> partial_since_;
  std::atomic<std::uint64_t> chunk_round_{0};
  const std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
  std::atomic<std::uint32_t> channel_id_{0};  // 0: none open yet
  // Received bytes not yet taken: [in_begin_, in_end_) of `in_`, a block
  // of `in_size_` bytes. It starts small, grows for a large chunk and
  // shrinks again once that is taken: an idle connection holds little. The
  // small block is a page of the page pool, kept while the connection lives;
  // a large one comes from the heap and goes once its chunk was taken.
  PageBlock small_;
  std::unique_ptr<std::uint8_t[]> large_;
  std::uint8_t* in_ = nullptr;
  std::size_t in_size_ = 0;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  // The last read took less than it had room for: the socket was empty then.
  bool drained_ = false;
  // What the socket held after the last read, as the kernel said (a FIN
  // counts as one byte; after the peer's FIN, 0); -1: not said.
  int unread_ = -1;
  // The sink is handling a chunk of a read after which the socket held
  // nothing: a close from there needs no shutdown (see `shut`).
  bool chunk_read_all_ = false;
  // `start` found the Hello and answered it, or refused it.
  bool hello_taken_ = false;
  bool hello_refused_ = false;
  std::deque<std::vector<std::uint8_t>> writes_;
  std::atomic<std::size_t> write_bytes_{0};
  bool writing_ = false;
  bool close_after_writes_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace opcua::tcp
