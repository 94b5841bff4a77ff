#pragma once

// The round trip to the DA worker for code that runs as a coroutine on the
// UA server's thread pool: it waits for the reply without blocking a thread.
//
// The waiting coroutine's completion handler is kept in a small shared state
// beside a timer of its executor that expires at the time-out. The reply
// channel's wake-up (run by the worker once it has released the channel's
// lock) only posts to the asker's executor, through the executor's
// `ReplyWakeGate`; there the posted step takes the handler and
// resumes the coroutine at once, so an answer costs one executor hop (none
// when it is there before the wait begins). The
// timer's completion takes the handler instead when the time-out comes
// first; whichever comes second finds nothing to do. Either way the
// coroutine ends its wait with `take_or_close`, under the channel's lock: an
// answer sent in time is taken, and a send after the give-up fails, as with
// the blocking `ask_worker_reply`. Only the pending timer owns the state (the
// wake-up holds it weakly): when the io_context goes away without running
// it, the state, the handler and with them the coroutine are destroyed, and
// the receiver's destructor unregisters the wake-up; a wake-up the worker
// took out just before finds the gate closed and posts nothing to the gone
// executor.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "worker/oneshot.h"
#include "worker/queue.h"

namespace korvo {

// Lets a thread of its own (the worker) post to an io_context that may go
// away meanwhile: the io_context closes its gate as it shuts down, before
// it frees anything, and a post through the gate holds the gate's lock.
// Only the posting threads and the shutdown take that lock, never the
// io_context's own threads while they serve.
class ReplyWakeGate : public asio::execution_context::service {
  struct State {
    std::mutex mutex;
    bool open = true;
  };

 public:
  static inline asio::execution_context::id id;

  explicit ReplyWakeGate(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<State>()) {}

  // Runs `f` (which posts) unless the io_context has shut down.
  class Handle {
   public:
    template <class F>
    void run(F&& f) const {
      std::lock_guard lock(state_->mutex);
      if (state_->open) std::forward<F>(f)();
    }

   private:
    friend class ReplyWakeGate;
    explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  Handle handle() const { return Handle(state_); }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }
  std::shared_ptr<State> state_;
};

namespace detail {
// One wait: its timer and the completion handler that the wake-up and the
// time-out race for.
template <class Handler>
struct AsyncReplyWait {
  AsyncReplyWait(const asio::any_io_executor& executor, std::chrono::milliseconds timeout,
                 Handler h)
      : timer(executor, timeout), handler(std::move(h)) {}
  std::mutex mutex;
  asio::steady_timer timer;
  std::optional<Handler> handler;

  std::optional<Handler> take() {
    std::lock_guard lock(mutex);
    return take_locked();
  }
  // Run on the executor when the reply channel has news.
  void wake() {
    auto h = [this] {
      std::lock_guard lock(mutex);
      auto out = take_locked();
      if (out) timer.cancel();  // else the time-out came first
      return out;
    }();
    if (h) std::move (*h)();
  }

 private:
  // The handler moves out by construction: it cannot be assigned.
  std::optional<Handler> take_locked() {
    std::optional<Handler> out;
    if (handler) {
      out.emplace(std::move(*handler));
      handler.reset();
    }
    return out;
  }
};
}  // namespace detail

// Waits without blocking until `watched` has news (its answer, or its sender
// is gone) or `timeout` (0 counts as 1 ms) has passed. The receiver is not
// spent.
template <class T>
asio::awaitable<void> async_wait_news(ReplyReceiver<T>& watched,
                                      std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // The frame (the receiver) is touched only under the wait's lock,
        // which both ways of resuming take first: the coroutine cannot
        // resume (and end) on another thread before this step is done.
        using Wait = detail::AsyncReplyWait<decltype(handler)>;
        auto wait = std::make_shared<Wait>(
            executor, std::max(timeout, std::chrono::milliseconds(1)), std::move(handler));
        std::weak_ptr<Wait> weak = wait;
        const auto gate =
            asio::use_service<ReplyWakeGate>(asio::query(executor, asio::execution::context))
                .handle();
        const auto post_wake = [executor, weak, gate] {
          gate.run([&] {
            asio::post(executor, [weak] {
              if (auto w = weak.lock()) w->wake();
            });
          });
        };
        std::lock_guard lock(wait->mutex);
        wait->timer.async_wait([wait](const std::error_code&) {
          if (auto h = wait->take()) std::move (*h)();
        });
        if (!watched.on_ready(post_wake)) post_wake();
      },
      asio::use_awaitable);
}

// Waits at most `timeout` (0 counts as 1 ms) for the reply; the receiver is
// spent afterwards.
template <class T>
asio::awaitable<ReplyWait<T>> async_wait_for(ReplyReceiver<T>& receiver,
                                             std::chrono::milliseconds timeout) {
  // An answer that is there already is taken without a timer or a hop
  // through the executor: when several asks were queued together the worker
  // is usually ahead of the asker, and each hop would wake another thread.
  if (!receiver.ready()) co_await async_wait_news(receiver, timeout);
  co_return receiver.take_or_close();
}

// A request queued to the worker and not awaited yet: the receiving end of
// its reply and when it was queued; no receiver when the worker has ended.
// Several may be queued before the first is awaited, so that the worker
// answers them back to back.
template <class T>
struct QueuedAsk {
  std::optional<ReplyReceiver<T>> receiver;
  MonoClock::time_point queued_at{};
};

// Builds the request around a fresh reply sender with `make` and queues it.
template <class T, class Make>
QueuedAsk<T> queue_ask(const RequestSender& sender, Make make) {
  QueuedAsk<T> out;
  auto [reply_sender, reply_receiver] = reply_channel<T>();
  if (submit_request(sender, WorkerRequest(make(std::move(reply_sender))))) return out;
  out.queued_at = MonoClock::now();
  out.receiver.emplace(std::move(reply_receiver));
  return out;
}

// Asks queued in runs: the requests are held back until a run of `run` is
// complete (or `flush`), then queued together, under one lock and with one
// wake-up of the worker. One at a time, a worker about as quick as the
// asker would fall asleep and be woken for nearly every request. Each ask's
// time-out counts from when it was added; an ask whose run finds the worker
// ended gets no answer.
class AskRun {
 public:
  AskRun(const RequestSender& sender, std::size_t run) : sender_(sender), run_(run) {
    requests_.reserve(run_);
  }
  AskRun(const AskRun&) = delete;
  AskRun& operator=(const AskRun&) = delete;
  ~AskRun() { flush(); }

  // Builds the request around a fresh reply sender with `make` and adds it.
  template <class T, class Make>
  QueuedAsk<T> queue(Make make) {
    QueuedAsk<T> out;
    auto [reply_sender, reply_receiver] = reply_channel<T>();
    requests_.emplace_back(make(std::move(reply_sender)));
    out.queued_at = MonoClock::now();
    out.receiver.emplace(std::move(reply_receiver));
    if (requests_.size() >= run_) flush();
    return out;
  }
  // Queues what was added since the last run.
  void flush() {
    if (!requests_.empty()) (void)submit_requests(sender_, requests_);
  }

 private:
  const RequestSender& sender_;
  std::size_t run_;
  std::vector<WorkerRequest> requests_;
};

// Waits without blocking for the reply of a queued request, at most until
// `timeout` after its queueing; the receiver is spent afterwards.
//
// `later`, when given, is an ask queued after this one and not awaited yet:
// while this reply is missing, the wait ends on the later ask's news (or on
// this ask's time-out) instead. The worker answers in the order of queueing,
// so by then the replies in between are there too and are taken without a
// wait of their own: a run of asks costs one wake-up, not one each.
template <class T>
asio::awaitable<AskResult<T>> await_ask(QueuedAsk<T>& ask, std::chrono::milliseconds timeout,
                                        QueuedAsk<T>* later = nullptr) {
  AskResult<T> out;
  if (!ask.receiver) {
    out.outcome = AskOutcome::NotQueued;
    co_return out;
  }
  const auto deadline = ask.queued_at + timeout;
  const auto left = [&] {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - MonoClock::now()),
                    std::chrono::milliseconds(0));
  };
  ReplyReceiver<T>& receiver = *ask.receiver;
  if (later != nullptr && later->receiver && !receiver.ready() && !later->receiver->ready()) {
    co_await async_wait_news(*later->receiver, left());
    later->receiver->drop_wake();  // its own await registers a fresh one
    // The worker may answer out of order (or have dropped the later ask):
    // the rest of the time is this ask's own wait.
    if (!receiver.ready() && MonoClock::now() < deadline) {
      co_await async_wait_news(receiver, left());
    }
    co_return ask_result(receiver.take_or_close(), MonoClock::now() - ask.queued_at);
  }
  auto wait = co_await async_wait_for(receiver, left());
  co_return ask_result(std::move(wait), MonoClock::now() - ask.queued_at);
}

// `ask_worker_reply` for coroutines: builds the request around a fresh reply
// sender with `make`, queues it and waits at most `timeout` without blocking.
template <class T, class Make>
asio::awaitable<AskResult<T>> ask_worker_async(const RequestSender& sender,
                                               std::chrono::milliseconds timeout, Make make) {
  auto ask = queue_ask<T>(sender, std::move(make));
  co_return co_await await_ask(ask, timeout);
}

}  // namespace korvo
