#include "transport/connection.h"

#include "opcua/log.h"

namespace opcua::tcp {

Connection::Connection(asio::ip::tcp::socket socket, ConnectionSettings settings)
    : socket_(std::move(socket)),
      strand_(asio::make_strand(socket_.get_executor())),
      settings_(settings),
      hello_timer_(strand_) {}

void Connection::start(std::shared_ptr<ChunkSink> sink) {
  sink_ = std::move(sink);
  asio::co_spawn(
      strand_, [self = shared_from_this()]() { return self->read_loop(); }, asio::detached);
}

asio::awaitable<bool> Connection::handshake() {
  hello_timer_.expires_after(settings_.hello_timeout);
  hello_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) {
      log(LogLevel::Debug, "opcua::tcp", "no Hello within {} ms; closing",
          self->settings_.hello_timeout.count());
      self->fail(code::BadTimeout, "no Hello in time");
    }
  });
  std::uint8_t head[kHeaderSize];
  co_await asio::async_read(socket_, asio::buffer(head), asio::use_awaitable);
  // A Hello is small; refuse anything bigger than the endpoint URL allows.
  const auto parsed = parse_header(head, kHeaderSize + 24 + kMaxEndpointUrlLength);
  if (const auto* status = std::get_if<std::uint32_t>(&parsed)) {
    fail(*status, "malformed Hello");
    co_return false;
  }
  const auto header = std::get<Header>(parsed);
  if (header.type != MessageType::Hello) {
    fail(code::BadTcpMessageTypeInvalid, "expected Hello");
    co_return false;
  }
  std::vector<std::uint8_t> body(header.size - kHeaderSize);
  co_await asio::async_read(socket_, asio::buffer(body), asio::use_awaitable);
  hello_timer_.cancel();
  const auto hello = decode_hello(body);
  if (const auto* status = std::get_if<std::uint32_t>(&hello)) {
    fail(*status, "malformed Hello");
    co_return false;
  }
  const auto negotiated = negotiate(std::get<Hello>(hello), settings_.limits);
  if (const auto* status = std::get_if<std::uint32_t>(&negotiated)) {
    fail(*status, "buffer sizes below 8192 bytes");
    co_return false;
  }
  negotiated_ = std::get<Negotiated>(negotiated);
  endpoint_url_ = std::get<Hello>(hello).endpoint_url;
  send(encode_acknowledge(negotiated_));
  co_return true;
}

asio::awaitable<void> Connection::read_loop() {
  auto self = shared_from_this();
  try {
    if (co_await handshake()) {
      std::vector<std::uint8_t> chunk;
      while (!closed_) {
        chunk.resize(kHeaderSize);
        co_await asio::async_read(socket_, asio::buffer(chunk.data(), kHeaderSize),
                                  asio::use_awaitable);
        const auto parsed = parse_header(chunk, negotiated_.receive_buffer_size);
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
        chunk.resize(header.size);
        co_await asio::async_read(
            socket_, asio::buffer(chunk.data() + kHeaderSize, header.size - kHeaderSize),
            asio::use_awaitable);
        if (const auto status = sink_->on_chunk(*this, header, chunk); status != 0) {
          fail(status, "");
          break;
        }
      }
    }
  } catch (const std::system_error&) {
    // The peer went away or we closed the socket.
  }
  hello_timer_.cancel();
  if (!close_after_writes_ || !writing_) shut();
  if (sink_) {
    auto sink = std::move(sink_);
    sink->on_closed();
  }
}

void Connection::send(std::vector<std::uint8_t> bytes) {
  queue(std::move(bytes), false);
}

void Connection::fail(std::uint32_t status, std::string reason) {
  log(LogLevel::Debug, "opcua::tcp", "closing connection with status 0x{:08X} {}", status, reason);
  queue(encode_error(status, reason), true);
}

void Connection::close() {
  asio::post(strand_, [self = shared_from_this()] { self->shut(); });
}

void Connection::queue(std::vector<std::uint8_t> bytes, bool close_after) {
  auto work = [self = shared_from_this(), bytes = std::move(bytes), close_after]() mutable {
    if (self->closed_ || self->close_after_writes_) return;
    self->write_bytes_ += bytes.size();
    if (self->write_bytes_ > self->settings_.max_write_backlog) {
      log(LogLevel::Warn, "opcua::tcp", "peer does not read its responses; closing the connection");
      self->shut();
      return;
    }
    self->writes_.push_back(std::move(bytes));
    if (close_after) self->close_after_writes_ = true;
    if (!self->writing_) {
      self->writing_ = true;
      asio::co_spawn(
          self->strand_, [self] { return self->write_loop(); }, asio::detached);
    }
  };
  // On the strand already (the read loop failing a chunk): queue at once, so
  // that the ERR is written before the socket closes.
  if (strand_.running_in_this_thread()) {
    work();
  } else {
    asio::post(strand_, std::move(work));
  }
}

asio::awaitable<void> Connection::write_loop() {
  auto self = shared_from_this();
  try {
    while (!writes_.empty() && !closed_) {
      auto bytes = std::move(writes_.front());
      writes_.pop_front();
      co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
      write_bytes_ -= bytes.size();
    }
  } catch (const std::system_error&) {
    shut();
  }
  writing_ = false;
  if (close_after_writes_) shut();
}

void Connection::shut() {
  if (closed_.exchange(true)) return;
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  hello_timer_.cancel();
  writes_.clear();
  write_bytes_ = 0;
}

}  // namespace opcua::tcp
