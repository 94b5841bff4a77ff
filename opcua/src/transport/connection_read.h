#pragma once

// The read of a connection's read loop. asio's own socket read tries the
// socket once more before it waits whenever a new read starts: after a read
// that drained the socket (it took less than it had room for) that attempt
// only finds nothing, one wasted system call per request. This read tells
// the epoll reactor so: after a short read it waits for the next edge
// directly, and it still reads at once while the socket may hold more.
// The descriptor stays registered once (edge-triggered); nothing is
// re-armed per read. Elsewhere (Windows) it is asio's own read.

#include <cstddef>
#include <system_error>

#include <asio.hpp>

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define OPCUA_DRAINING_READ 1
#else
#define OPCUA_DRAINING_READ 0
#endif

namespace opcua::tcp {

#if OPCUA_DRAINING_READ
namespace draining {

// The socket's reactor state, which asio keeps to itself.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& implementation(asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

template <class Handler, class IoExecutor>
class ReadOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(int socket, asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_ex)
      : asio::detail::reactor_op(std::error_code(), &ReadOp::perform_read, &ReadOp::finish),
        socket_(socket),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // A read that took less than the buffer's room emptied the socket: the
  // reactor then waits for the next edge instead of trying again first.
  static status perform_read(asio::detail::reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    if (!asio::detail::socket_ops::non_blocking_recv1(op->socket_, op->buffer_.data(),
                                                      op->buffer_.size(), 0, true, op->ec_,
                                                      op->bytes_transferred_)) {
      return not_done;
    }
    return !op->ec_ && op->bytes_transferred_ == op->buffer_.size() ? done : done_and_exhausted;
  }

  // Completes (or, without an owner, only destroys) the operation; its
  // memory goes back before the handler runs.
  static void finish(void* owner, asio::detail::scheduler_operation* base, const std::error_code&,
                     std::size_t) {
    auto* op = static_cast<ReadOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    asio::detail::binder2<Handler, std::error_code, std::size_t> bound(op->handler_, op->ec_,
                                                                       op->bytes_transferred_);
    p.h = std::addressof(bound.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block fence(asio::detail::fenced_block::half);
      work.complete(bound, bound.handler_);
    }
  }

 private:
  int socket_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

struct Initiate {
  template <class Handler>
  void operator()(Handler handler, asio::ip::tcp::socket* socket,
                  asio::mutable_buffer buffer) const {
    using Executor = asio::ip::tcp::socket::executor_type;
    using Op = ReadOp<Handler, Executor>;
    auto& impl = SocketAccess::implementation(*socket);
    auto& reactor = asio::use_service<asio::detail::reactor>(
        asio::query(socket->get_executor(), asio::execution::context));
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buffer, handler, socket->get_executor());
    if (buffer.size() == 0 || ((impl.state_ & asio::detail::socket_ops::non_blocking) == 0 &&
                               !asio::detail::socket_ops::set_internal_non_blocking(
                                   impl.socket_, impl.state_, true, p.p->ec_))) {
      // Nothing to read into, or the socket cannot read without blocking:
      // completes at once (with the error, if any).
      reactor.post_immediate_completion(p.p, false);
    } else {
      reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false,
                       true);
    }
    p.v = p.p = nullptr;
  }
};

}  // namespace draining
#endif

// Reads what `socket` holds, up to `buffer`'s size, completing with
// (error, bytes) as `async_read_some` does.
template <class Token>
auto async_read_draining(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer,
                         Token&& token) {
#if OPCUA_DRAINING_READ
  return asio::async_initiate<Token, void(std::error_code, std::size_t)>(draining::Initiate{},
                                                                         token, &socket, buffer);
#else
  return socket.async_read_some(buffer, std::forward<Token>(token));
#endif
}

}  // namespace opcua::tcp
