#include "transport/connection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "opcua/log.h"
#include "transport/connection_read.h"
#include "transport/page_pool.h"

namespace opcua::tcp {

namespace {
// What a connection's receive buffer holds while no large chunk is on the
// way: room for a burst of small requests, a few KiB per idle peer.
constexpr std::size_t kSmallBlock = PagePool::kBlock;
// A large block takes, beside the chunk it grows for, what else the kernel
// said was waiting, up to this: the rest of a large request in one read.
constexpr std::size_t kLargeBlockReach = 256 * 1024;
// The reads one turn of the read loop makes without the reactor; then the
// loop's other connections and timers get their turn.
constexpr int kReadsWithoutReactor = 16;

Connection::Executor loop_of(asio::ip::tcp::socket& socket) {
  const auto executor = socket.get_executor();
  const auto* loop = executor.target<Connection::Executor>();
  if (!loop) throw std::invalid_argument("a connection needs a socket of an io_context");
  return *loop;
}
}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, ConnectionSettings settings)
    : socket_(std::move(socket)),
      executor_(loop_of(socket_)),
      home_(executor_),
      settings_(settings),
      deadline_timer_(executor_),
      chunk_timer_(executor_) {}

Connection::Connection(asio::ip::tcp::socket socket, ConnectionSettings settings, Executor loop,
                       asio::ip::tcp protocol, std::shared_ptr<ByteBudget> handshake_slot)
    : socket_(std::move(socket)),
      executor_(handshake_slot ? loop_of(socket_) : loop),
      move_protocol_(protocol),
      home_(loop),
      slot_(std::move(handshake_slot)),
      settings_(settings),
      deadline_timer_(executor_),
      chunk_timer_(executor_) {}

Connection::~Connection() {
  give_slot();
}

void Connection::give_slot() {
  if (slot_) std::exchange(slot_, nullptr)->give(1);
}

void Connection::start(std::shared_ptr<ChunkSink> sink) {
  sink_ = std::move(sink);
  // Called on the accepting thread, before anything else uses the
  // connection. A listener that reports a connection only once its first
  // bytes came (see the acceptor) brings the Hello along: it is answered
  // from here, and the connection's own loop wakes first for the
  // OpenSecureChannel. Otherwise the Hello is awaited from here and the read
  // loop starts on the connection's loop when the bytes are there: that loop
  // wakes once for the Hello instead of once more for the start.
  std::error_code ec;
  socket_.non_blocking(true, ec);
  if (!ec && !settings_.counts_what_is_left) count_what_is_left(socket_);
  if (ec) {
    hello_refused_ = true;  // the read loop only ends the connection
    close();
  } else if (take_first_bytes()) {
    const auto need = take_hello();
    hello_taken_ = need && *need == 0;
    // Refused: the ERR and the close are queued on the loop, and the read
    // loop, queued after them, only ends the connection.
    hello_refused_ = !need;
  }
  if (!hello_taken_ && !hello_refused_) set_deadline(settings_.hello_timeout, "no Hello in time");
  // Only while nothing runs on the loop yet: a refused Hello has its ERR
  // queued there, an Acknowledge the socket did not take has its write loop.
  // A connection that keeps the accepting loop for its handshake moves
  // after its OPN instead.
  if (move_protocol_ && !slot_ && !hello_refused_ && !writing_ && !closed_) move_to_loop();
  read_on_loop(hello_refused_);
}

void Connection::read_on_loop(bool at_once) {
  auto run = [self = shared_from_this()] {
    asio::co_spawn(
        self->executor_, [self]() { return self->read_loop(); }, asio::detached);
  };
  // What is buffered is read from the buffer at once: the socket would not
  // report it again.
  if (at_once || in_end_ > in_begin_) {
    asio::post(executor_, std::move(run));
    return;
  }
  // Else the first read is made now, as a read of the reactor: it completes
  // right where the socket's event is handled, and the read loop starts with
  // the bytes in the buffer. (A read loop that read them itself would find
  // them at once, and a read that completes at once is handed to the loop's
  // queue: one more look at the reactor before the bytes are handled.)
  // Whatever it brings, or not, the read loop takes over.
  in_begin_ = in_end_ = 0;
  if (in_size_ < kSmallBlock) make_room(kSmallBlock);
  const std::size_t room = in_size_;
  auto taken = [self = shared_from_this(), run = std::move(run), room](std::error_code ec,
                                                                       std::size_t got) {
    if (!ec) self->took(got, room);
    run();
  };
  async_read_counted(socket_, read_state_, asio::buffer(in_, room),
                     asio::bind_executor(executor_, std::move(taken)), &unread_);
}

bool Connection::move_to_loop() {
  const auto protocol = *move_protocol_;
  move_protocol_.reset();
  std::error_code ec;
  const auto fd = socket_.release(ec);
  if (ec) return false;  // served from the accepting loop's reactor, with a hop per read
  asio::ip::tcp::socket moved(home_);
  moved.assign(protocol, fd, ec);
  if (ec) {
#if defined(_WIN32)
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    log(LogLevel::Warn, "opcua::tcp", "cannot move a connection to its loop: {}", ec.message());
    shut();  // the read loop finds the socket gone and ends the connection
    return false;
  }
  // The descriptor stays non-blocking; the new socket is told so.
  known_non_blocking(moved, ec);
  socket_ = std::move(moved);
  return true;
}

bool Connection::move_after_open() {
  // Writing (an OPN response the socket did not take at once) or closing:
  // the connection stays where its write loop or its end runs, and the next
  // chunk tries again.
  if (!move_protocol_ || writing_ || close_after_writes_ || closed_) return false;
  // The channel has answered its OPN; what came after it stays in the
  // buffer for the read loop at home, and what the socket holds is read
  // there (the new reactor reports it).
  move_after_open_ = false;
  if (!move_to_loop()) return false;
  // The timers go along. Replacing them cancels their waits here; a wait
  // that had already fired finds its round passed.
  deadline_timer_ = asio::steady_timer(home_);
  chunk_timer_ = asio::steady_timer(home_);
  chunk_timer_armed_ = false;  // the read loop stopped it for this chunk
  partial_since_.reset();
  ++chunk_round_;
  executor_ = home_;
  if (deadline_armed_) {
    arm_deadline();
  } else {
    ++deadline_round_;
  }
  // The own loop wakes first for the next message, not for the move.
  read_on_loop(false);
  return true;
}

bool Connection::take_first_bytes() {
  make_room(kSmallBlock);
  std::error_code ec;
  const std::size_t room = in_size_ - in_end_;
  const std::size_t got = socket_.read_some(asio::buffer(in_ + in_end_, room), ec);
  if (ec) return false;  // nothing yet, or the end: the read loop finds out
  unread_ = -1;
  took(got, room);
  return true;
}

void Connection::set_deadline(std::chrono::milliseconds after, std::string reason) {
  deadline_reason_ = std::move(reason);
  deadline_at_ = std::chrono::steady_clock::now() + after;
  if (!deadline_armed_ || deadline_at_ < deadline_timer_.expiry()) arm_deadline();
}

void Connection::arm_deadline() {
  deadline_armed_ = true;
  deadline_timer_.expires_at(deadline_at_);
  // A wait that had already completed when it was replaced must not count.
  deadline_timer_.async_wait(
      [self = shared_from_this(), round = ++deadline_round_](std::error_code ec) {
        if (ec || round != self->deadline_round_.load() || self->closed_) return;
        if (std::chrono::steady_clock::now() < self->deadline_at_) {
          self->arm_deadline();  // pushed back meanwhile
          return;
        }
        self->deadline_armed_ = false;
        log(LogLevel::Debug, "opcua::tcp", "{}; closing", self->deadline_reason_);
        self->fail(code::BadTimeout, self->deadline_reason_);
      });
}

std::optional<std::size_t> Connection::take_hello() {
  const std::size_t held = in_end_ - in_begin_;
  if (held < kHeaderSize) return kHeaderSize;
  // A Hello is small; refuse anything bigger than the endpoint URL allows.
  const auto parsed = parse_header(std::span<const std::uint8_t>(in_ + in_begin_, kHeaderSize),
                                   kHeaderSize + 24 + kMaxEndpointUrlLength);
  if (const auto* status = std::get_if<std::uint32_t>(&parsed)) {
    // Within the receive buffer, only its endpoint URL makes a Hello that
    // large (OPC UA Part 6, 7.1.2.3); beyond it the size alone is refused,
    // before any of the body is read.
    const bool hello = std::memcmp(in_ + in_begin_, "HEL", 3) == 0;
    const bool url = hello && *status == code::BadTcpMessageTooLarge &&
                     get_u32(in_ + in_begin_ + 4) <= settings_.limits.receive_buffer_size;
    fail(url ? code::BadTcpEndpointUrlInvalid : *status, "malformed Hello");
    return std::nullopt;
  }
  const auto header = std::get<Header>(parsed);
  if (header.type != MessageType::Hello) {
    fail(code::BadTcpMessageTypeInvalid, "expected Hello");
    return std::nullopt;
  }
  if (held < header.size) return header.size;
  const auto hello = decode_hello(
      std::span<const std::uint8_t>(in_ + in_begin_ + kHeaderSize, header.size - kHeaderSize));
  in_begin_ += header.size;
  if (const auto* status = std::get_if<std::uint32_t>(&hello)) {
    fail(*status, "malformed Hello");
    return std::nullopt;
  }
  const auto negotiated = negotiate(std::get<Hello>(hello), settings_.limits);
  if (const auto* status = std::get_if<std::uint32_t>(&negotiated)) {
    fail(*status, "buffer sizes below 8192 bytes");
    return std::nullopt;
  }
  negotiated_ = std::get<Negotiated>(negotiated);
  endpoint_url_ = std::get<Hello>(hello).endpoint_url;
  // On the loop, or on the accepting thread before anything else uses the
  // connection: written at once.
  const auto acknowledge = encode_acknowledge(negotiated_);
  send_here(acknowledge);
  // An abandoned handshake must not hold the connection: the channel is to
  // be opened within the same time as the Hello.
  set_deadline(settings_.hello_timeout, "no OpenSecureChannel in time");
  return 0;
}

asio::awaitable<bool> Connection::handshake() {
  for (;;) {
    const auto need = take_hello();
    if (!need) co_return false;
    if (*need == 0) co_return true;
    if (!co_await fill(*need)) co_return false;
  }
}

void Connection::make_room(std::size_t n) {
  const std::size_t held = in_end_ - in_begin_;
  if (n <= in_size_) {
    if (in_begin_ != 0) {
      std::memmove(in_, in_ + in_begin_, held);
      in_end_ = held;
      in_begin_ = 0;
    }
    return;
  }
  // Blocks are never smaller than the small one: needing more room than
  // there is, a small need finds no block at all.
  if (n <= kSmallBlock) {
    if (!small_) small_ = PageBlock(PagePool::shared());
    in_ = small_.get();
    in_size_ = kSmallBlock;
    in_begin_ = in_end_ = 0;
    return;
  }
  // A large request comes in several chunks, usually all sent at once: the
  // block has room for what the kernel said is waiting too, so that they
  // come in one read.
  if (unread_ > 0)
    n = std::max(n, std::min(held + static_cast<std::size_t>(unread_), kLargeBlockReach));
  // Not zero-filled: only what the socket delivers is ever read.
  auto block = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  if (held != 0) std::memcpy(block.get(), in_ + in_begin_, held);
  large_ = std::move(block);
  in_ = large_.get();
  in_size_ = n;
  in_begin_ = 0;
  in_end_ = held;
}

// Reads take whatever the socket holds and fits, so that the small requests
// of a burst cost one read. The read goes through the reactor (see
// `async_read_counted`): it reads at once while the socket may still hold
// data or a FIN, and after a read that the kernel says left nothing it waits
// for the next event without asking again, so a request cycle costs one
// wait, one read and one write.
std::size_t Connection::prepare_read(std::size_t n) {
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
    // Nothing is buffered and the socket had no more: a block grown for a
    // large chunk goes back.
    if (drained_ && in_size_ > kSmallBlock && n <= kSmallBlock) {
      large_.reset();
      in_ = nullptr;
      in_size_ = 0;
    }
  }
  if (in_begin_ + n > in_size_) make_room(n);
  watch_partial();
  return in_size_ - in_end_;
}

void Connection::took(std::size_t got, std::size_t room) {
  drained_ = got < room;
  in_end_ += got;
}

asio::awaitable<bool> Connection::fill(std::size_t n) {
  while (in_end_ - in_begin_ < n) {
    const std::size_t room = prepare_read(n);
    // Errors come back as values: the end of every connection (the peer
    // leaving, or our close) is no exception.
    std::error_code ec;
    const auto got =
        co_await async_read_counted(socket_, read_state_, asio::buffer(in_ + in_end_, room),
                                    asio::redirect_error(asio::use_awaitable, ec), &unread_);
    if (ec) co_return false;
    took(got, room);
  }
  co_return true;
}

bool Connection::read_waiting(std::size_t n) {
#if OPCUA_COUNTED_READ
  // A read that the reactor starts and that completes at once is handed to
  // the loop's queue, and the loop looks at the reactor again (a system
  // call) before its bytes are handled: a large request cost one look per
  // chunk. While the kernel says bytes are waiting, they are read here.
  if (unread_ <= 0) return false;
  const std::size_t room = prepare_read(n);
  std::error_code ec;
  std::size_t got = 0;
  int left = -1;
  // Nothing read, the end or an error: the reactor's read finds it again.
  if (!counted::receive(socket_.native_handle(), asio::buffer(in_ + in_end_, room), ec, got,
                        left) ||
      ec) {
    return false;
  }
  unread_ = left;
  took(got, room);
  return true;
#else
  (void)n;
  return false;
#endif
}

void Connection::read_more(std::size_t n) {
  const std::size_t room = prepare_read(n);
  async_read_counted(
      socket_, read_state_, asio::buffer(in_ + in_end_, room),
      [self = shared_from_this(), room](std::error_code ec, std::size_t got) {
        if (ec) {
          self->end_reading();
          return;
        }
        self->took(got, room);
        self->serve_chunks();
      },
      &unread_);
}

asio::awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  try {
    // Writes go out at once from the loop (see `write_now`); `start` made
    // the socket non-blocking.
    // A read loop that goes on after a move finds the handshake done.
    if (!hello_refused_ && !hello_taken_) hello_taken_ = co_await handshake();
  } catch (const std::system_error&) {
    // The peer went away or we closed the socket.
  }
  if (!hello_taken_) {
    end_reading();
    co_return;
  }
  serve_chunks();
}

void Connection::serve_chunks() {
  try {
    int reads = 0;
    const auto read_here = [&](std::size_t n) {
      return reads < kReadsWithoutReactor && read_waiting(n) && ++reads != 0;
    };
    while (!closed_) {
      if (!buffered(kHeaderSize)) {
        if (read_here(kHeaderSize)) continue;
        read_more(kHeaderSize);
        return;
      }
      const auto parsed = parse_header(std::span<const std::uint8_t>(in_ + in_begin_, kHeaderSize),
                                       negotiated_.receive_buffer_size);
      if (const auto* status = std::get_if<std::uint32_t>(&parsed)) {
        fail(*status, "malformed chunk header");
        break;
      }
      const auto header = std::get<Header>(parsed);
      if (header.type != MessageType::Message && header.type != MessageType::Open &&
          header.type != MessageType::Close) {
        fail(code::BadTcpMessageTypeInvalid, "unexpected message type");
        break;
      }
      // A channel opened here goes on at its own loop from its first chunk
      // after the OPN, which stays buffered for the read loop there. A
      // CloseSecureChannel is the exception: a client that only opened the
      // channel ends it here, instead of waking another thread to do so.
      if (move_after_open_ && header.type != MessageType::Close && move_after_open()) return;
      // Usually the whole chunk came with its header.
      if (!buffered(header.size)) {
        if (read_here(header.size)) continue;
        read_more(header.size);
        return;
      }
      const std::span<std::uint8_t> chunk(in_ + in_begin_, header.size);
      in_begin_ += header.size;
      // A whole chunk came: the next one has a deadline of its own (the
      // timer, still armed, finds nothing awaited or a later start).
      partial_since_.reset();
      chunk_read_all_ = unread_ == 0;
      const auto status = sink_->on_chunk(*this, header, chunk);
      chunk_read_all_ = false;
      if (status != 0) {
        fail(status, std::string(sink_->failure_reason()));
        break;
      }
      // The channel is open: its handshake slot is free again, and the
      // connection moves before its next chunk (see above).
      if (slot_ && header.type == MessageType::Open && channel_id() != 0) {
        give_slot();
        move_after_open_ = move_protocol_.has_value();
      }
    }
  } catch (const std::exception& e) {
    // A chunk's handling failed beyond its own checks: the connection ends.
    log(LogLevel::Debug, "opcua::tcp", "closing connection: {}", e.what());
  } catch (...) {
    log(LogLevel::Debug, "opcua::tcp", "closing connection: a chunk's handling failed");
  }
  chunk_read_all_ = false;  // also after a handling that threw
  end_reading();
}

void Connection::end_reading() {
  deadline_timer_.cancel();
  chunk_timer_.cancel();
  if (!close_after_writes_ || !writing_) shut();
  if (sink_) {
    auto sink = std::move(sink_);
    sink->on_closed();
  }
}

void Connection::watch_partial() {
  if (settings_.chunk_timeout.count() <= 0) return;
  const bool partial = in_end_ > in_begin_ || (sink_ && sink_->message_pending());
  if (!partial) return;
  if (!partial_since_) partial_since_ = std::chrono::steady_clock::now();
  if (!chunk_timer_armed_) arm_chunk_timer(*partial_since_ + settings_.chunk_timeout);
}

void Connection::arm_chunk_timer(std::chrono::steady_clock::time_point due) {
  chunk_timer_armed_ = true;
  chunk_timer_.expires_at(due);
  chunk_timer_.async_wait([self = shared_from_this(), round = ++chunk_round_](std::error_code ec) {
    if (ec || round != self->chunk_round_.load() || self->closed_ || !self->chunk_timer_armed_)
      return;
    self->chunk_timer_armed_ = false;
    if (!self->partial_since_) return;  // the part it was armed for came whole
    const auto due = *self->partial_since_ + self->settings_.chunk_timeout;
    if (std::chrono::steady_clock::now() < due) {
      self->arm_chunk_timer(due);  // a later part: the rest of its time
      return;
    }
    log(LogLevel::Debug, "opcua::tcp", "no complete chunk within {} ms; closing",
        self->settings_.chunk_timeout.count());
    self->fail(code::BadTimeout, "message not completed in time");
  });
}

void Connection::send(std::vector<std::uint8_t> bytes) {
  queue(std::move(bytes), false);
}

void Connection::fail(std::uint32_t status, std::string reason) {
  log(LogLevel::Debug, "opcua::tcp", "closing connection with status 0x{:08X} {}", status, reason);
  queue(encode_error(status, reason), true);
}

void Connection::close() {
  // On the loop (a channel closed by its client), at once: the read loop
  // then ends without reading the socket again.
  if (on_loop()) {
    shut();
    return;
  }
  asio::post(executor_, [self = shared_from_this()] { self->shut(); });
}

void Connection::queue(std::vector<std::uint8_t> bytes, bool close_after) {
  auto work = [self = shared_from_this(), bytes = std::move(bytes), close_after]() mutable {
    if (self->closed_ || self->close_after_writes_) return;
    if (close_after) self->close_after_writes_ = true;
    if (!self->writing_) {
      self->write_now(bytes);
      return;
    }
    if (!self->hold(bytes.size())) {
      log(LogLevel::Warn, "opcua::tcp", "peer does not read its responses; closing the connection");
      self->shut();
      return;
    }
    self->writes_.push_back(std::move(bytes));
  };
  // On the loop already (a request answered while its chunk is handled,
  // or the read loop failing a chunk): write at once, without a hand-off,
  // and so that an ERR is written before the socket closes.
  if (on_loop()) {
    work();
  } else {
    asio::post(executor_, std::move(work));
  }
}

void Connection::send_here(std::span<const std::uint8_t> bytes) {
  if (closed_ || close_after_writes_) return;
  if (!writing_) {
    write_now(bytes);
    return;
  }
  if (!hold(bytes.size())) {
    log(LogLevel::Warn, "opcua::tcp", "peer does not read its responses; closing the connection");
    shut();
    return;
  }
  writes_.emplace_back(bytes.begin(), bytes.end());
}

void Connection::write_now(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  std::error_code ec;
  while (done < bytes.size() && !ec) {
    done += socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    shut();
    return;
  }
  if (done == bytes.size()) {
    if (close_after_writes_) shut();
    return;
  }
  // The socket's buffer is full: the rest waits for the peer to read.
  const auto rest = bytes.subspan(done);
  if (!hold(rest.size())) {
    log(LogLevel::Warn, "opcua::tcp", "too many unsent responses; closing the connection");
    shut();
    return;
  }
  writes_.emplace_back(rest.begin(), rest.end());
  writing_ = true;
  asio::co_spawn(
      executor_, [self = shared_from_this()] { return self->write_loop(); }, asio::detached);
}

asio::awaitable<void> Connection::write_loop() {
  auto self = shared_from_this();
  try {
    while (!writes_.empty() && !closed_) {
      auto bytes = std::move(writes_.front());
      writes_.pop_front();
      co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
      if (closed_) break;  // `shut` gave back everything still counted
      release(bytes.size());
    }
  } catch (const std::system_error&) {
    shut();
  }
  writing_ = false;
  if (close_after_writes_) shut();
}

void Connection::shut() {
  if (closed_.exchange(true)) return;
  give_slot();
  std::error_code ignored;
  // A socket that still holds unread bytes is reset by its close, so its
  // FIN is sent first (after an ERR, if any). Closed by the sink while it
  // handles a chunk of a read after which the kernel said the socket held
  // nothing (a CloseSecureChannel), the close alone sends the FIN: no
  // shutdown call needed.
  if (!chunk_read_all_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  deadline_timer_.cancel();
  chunk_timer_.cancel();
  writes_.clear();
  release(write_bytes_.load());
}

bool Connection::hold(std::size_t n) {
  if (write_bytes_.load() + n > settings_.max_write_backlog) return false;
  if (settings_.write_budget && !settings_.write_budget->take(n)) return false;
  write_bytes_ += n;
  return true;
}

void Connection::release(std::size_t n) {
  write_bytes_ -= n;
  if (settings_.write_budget) settings_.write_budget->give(n);
}

}  // namespace opcua::tcp
