#pragma once

// The read of a connection's read loop. asio's own socket read asks the
// socket again before it waits whenever a new read starts; after a read that
// took everything the socket held, that try finds nothing: one wasted system
// call per request. A read that came back short proves nothing by itself (a
// FIN that came together with the last data is only seen by reading again),
// but Linux says after each read how much the socket still holds, counting a
// received FIN as one byte (TCP_INQ). When it says nothing, this read tells
// the epoll reactor so, and the next read waits for the socket's next event
// directly: every byte or FIN that comes after that read raises a new one.
// Otherwise, and wherever the count is not given, it is asio's own read.
// The descriptor stays registered once (edge-triggered); nothing is re-armed
// per read.

#include <cstddef>
#include <system_error>

#include <asio.hpp>

#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT) && defined(__linux__)
#define OPCUA_COUNTED_READ 1
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#else
#define OPCUA_COUNTED_READ 0
#endif

namespace opcua::tcp {

#if OPCUA_COUNTED_READ
namespace counted {

// The socket's reactor state, which asio keeps to itself.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& implementation(asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

// One non-blocking read into `buffer`. `left` is what the socket still holds
// after it (a received FIN counts as one), or -1 when the kernel did not say.
// False when the socket had nothing.
inline bool receive(int socket, asio::mutable_buffer buffer, std::error_code& ec, std::size_t& got,
                    int& left) {
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(socket, &msg, 0);
    left = -1;
    got = 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      ec = std::error_code(errno, asio::error::get_system_category());
      return true;
    }
    if (n == 0) {
      ec = asio::error::eof;
      return true;
    }
    ec = {};
    got = static_cast<std::size_t>(n);
    for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ) {
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
      }
    }
    return true;
  }
}

template <class Handler, class IoExecutor>
class ReadOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(int socket, asio::mutable_buffer buffer, int* left, Handler& handler,
         const IoExecutor& io_ex)
      : asio::detail::reactor_op(std::error_code(), &ReadOp::perform_read, &ReadOp::finish),
        socket_(socket),
        buffer_(buffer),
        left_(left),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // Only a read after which the kernel says the socket holds nothing, not
  // even a FIN, lets the reactor wait for the next event without trying
  // first.
  static status perform_read(asio::detail::reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    int left = -1;
    if (!receive(op->socket_, op->buffer_, op->ec_, op->bytes_transferred_, left)) return not_done;
    // Nothing can come after the peer's FIN.
    if (op->left_) *op->left_ = op->ec_ == asio::error::eof ? 0 : left;
    return !op->ec_ && left == 0 ? done_and_exhausted : done;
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
  int* left_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace counted
#endif

// What the reads of one socket keep between them: asio finds a socket's
// reactor in its service registry, under a lock, on every read otherwise.
// Kept with the loop it belongs to: a socket moved to another loop finds
// its own.
class ReadState {
#if OPCUA_COUNTED_READ
 public:
  asio::detail::reactor& reactor(asio::ip::tcp::socket& socket) {
    auto& context = asio::query(socket.get_executor(), asio::execution::context);
    if (&context != context_) {
      reactor_ = &asio::use_service<asio::detail::reactor>(context);
      context_ = &context;
    }
    return *reactor_;
  }

 private:
  asio::execution_context* context_ = nullptr;
  asio::detail::reactor* reactor_ = nullptr;
#endif
};

#if OPCUA_COUNTED_READ
namespace counted {

struct Initiate {
  template <class Handler>
  void operator()(Handler handler, asio::ip::tcp::socket* socket, ReadState* state,
                  asio::mutable_buffer buffer, int* left) const {
    using Executor = asio::ip::tcp::socket::executor_type;
    using Op = ReadOp<Handler, Executor>;
    auto& impl = SocketAccess::implementation(*socket);
    auto& reactor = state->reactor(*socket);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, buffer, left, handler, socket->get_executor());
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

}  // namespace counted
#endif

// Asks the kernel to say, with each read of `socket`, how much it still
// holds (see above); without it every read is asio's own. Once per socket.
// Set on a listener, Linux hands it on to every connection accepted there.
template <class Socket>
void count_what_is_left(Socket& socket) {
#if OPCUA_COUNTED_READ
  const int on = 1;
  // Refused (an older kernel): the reads just never learn the count.
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
#else
  (void)socket;
#endif
}

// The connections `acceptor` accepts come counting (see above): their reads
// need no `count_what_is_left` of their own.
inline bool accepted_counting(asio::ip::tcp::acceptor& acceptor) {
#if OPCUA_COUNTED_READ
  int on = 0;
  socklen_t size = sizeof on;
  return ::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INQ, &on, &size) == 0 && on != 0;
#else
  (void)acceptor;
  return false;
#endif
}

// Tells `socket` that its descriptor is non-blocking already (it was made
// so before it moved here from another loop's socket): asio would otherwise
// set the flag again with a system call of its own.
inline void known_non_blocking(asio::ip::tcp::socket& socket, std::error_code& ec) {
#if OPCUA_COUNTED_READ
  namespace ops = asio::detail::socket_ops;
  counted::SocketAccess::implementation(socket).state_ |=
      ops::user_set_non_blocking | ops::internal_non_blocking;
  ec = {};
#else
  socket.non_blocking(true, ec);
#endif
}

// Reads what `socket` holds, up to `buffer`'s size, completing with
// (error, bytes) as `async_read_some` does. With `left`, the read stores
// there what the socket still holds after it, as the kernel says (a FIN
// counts as one byte), or -1 when it does not say.
template <class Token>
auto async_read_counted(asio::ip::tcp::socket& socket, ReadState& state,
                        asio::mutable_buffer buffer, Token&& token, int* left = nullptr) {
#if OPCUA_COUNTED_READ
  return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
      counted::Initiate{}, token, &socket, &state, buffer, left);
#else
  (void)state;
  if (left) *left = -1;
  return socket.async_read_some(buffer, std::forward<Token>(token));
#endif
}

}  // namespace opcua::tcp
