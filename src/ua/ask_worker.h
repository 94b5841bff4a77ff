#pragma once

// The round trip to the DA worker for code that runs as a coroutine on the
// UA server's thread pool: it waits for the reply without blocking a thread.
//
// The waiting coroutine sleeps on a timer of its executor that expires at the
// time-out; the reply channel's wake-up (run by the worker under the
// channel's lock) only posts a cancel of that timer to the executor, so the
// worker thread never runs code of the asker. Either way the coroutine ends
// its wait with `take_or_close`, under the channel's lock: an answer sent in
// time is taken, and a send after the give-up fails, as with the blocking
// `ask_worker_reply`. When the coroutine is destroyed without resuming (its
// io_context goes away), the receiver's destructor unregisters the wake-up,
// so a later send posts nothing to the gone executor.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ua/oneshot.h"
#include "ua/worker_queue.h"

namespace korvo {

namespace detail {
// The timer of one wait and what the wake-up found. The mutex orders the
// start of the wait with a wake-up's cancel, which may come first.
struct AsyncReplyWait {
  AsyncReplyWait(const asio::any_io_executor& executor, std::chrono::milliseconds timeout)
      : timer(executor, timeout) {}
  std::mutex mutex;
  asio::steady_timer timer;
  bool waiting = false;
  bool woken = false;

  void wake() {
    std::lock_guard lock(mutex);
    woken = true;
    if (waiting) timer.cancel();
  }
};
}  // namespace detail

// Waits at most `timeout` (0 counts as 1 ms) for the reply; the receiver is
// spent afterwards.
template <class T>
asio::awaitable<ReplyWait<T>> async_wait_for(ReplyReceiver<T>& receiver,
                                             std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Owned by this frame; the posted wake-up holds it only weakly, so that it
  // never outlives the executor's context.
  auto wait = std::make_shared<detail::AsyncReplyWait>(
      executor, std::max(timeout, std::chrono::milliseconds(1)));
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        // The frame is touched only before the wait starts: once it runs,
        // the coroutine may resume (and end) on another thread.
        auto state = wait;
        std::weak_ptr<detail::AsyncReplyWait> weak = wait;
        const bool registered = receiver.on_ready([executor, weak] {
          asio::post(executor, [weak] {
            if (auto w = weak.lock()) w->wake();
          });
        });
        std::lock_guard lock(state->mutex);
        state->timer.async_wait([handler = std::move(handler)](const std::error_code&) mutable {
          std::move(handler)();
        });
        state->waiting = true;
        if (!registered || state->woken) state->timer.cancel();
      },
      asio::use_awaitable);
  co_return receiver.take_or_close();
}

// `ask_worker_reply` for coroutines: builds the request around a fresh reply
// sender with `make`, queues it and waits at most `timeout` without blocking.
template <class T, class Make>
asio::awaitable<AskResult<T>> ask_worker_async(const RequestSender& sender,
                                               std::chrono::milliseconds timeout, Make make) {
  AskResult<T> out;
  auto [reply_sender, reply_receiver] = reply_channel<T>();
  if (submit_request(sender, WorkerRequest(make(std::move(reply_sender))))) {
    out.outcome = AskOutcome::NotQueued;
    co_return out;
  }
  const auto start = MonoClock::now();
  auto wait = co_await async_wait_for(reply_receiver, timeout);
  co_return ask_result(std::move(wait), MonoClock::now() - start);
}

}  // namespace korvo
