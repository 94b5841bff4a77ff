#pragma once

// The round trip to the DA worker for code that runs as a coroutine on the
// UA server's thread pool: it waits for the reply without blocking a thread.
//
// The waiting coroutine's completion handler is kept in a small shared state
// that its io_context's `ReplyDeadlines` holds until the time-out. The reply
// channel's wake-up (run by the worker once it has released the channel's
// lock) only posts to the asker's executor, through the executor's
// `ReplyWakeGate`; there the posted step takes the wait out of the
// deadlines and resumes the coroutine at once, so an answer costs one
// executor hop (none when it is there before the wait begins). The
// deadlines' timer takes the wait out instead when the time-out comes
// first; whichever comes second finds nothing to do. Either way the
// coroutine ends its wait with `take_or_close`, under the channel's lock: an
// answer sent in time is taken, and a send after the give-up fails, as with
// the blocking `ask_worker_reply`. Only the deadlines own the state (the
// wake-up holds it weakly): when the io_context goes away without running
// it, the state, the handler and with them the coroutine are destroyed, and
// the receiver's destructor unregisters the wake-up; a wake-up the worker
// took out just before finds the gate closed and posts nothing to the gone
// executor.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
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
#include <asio/io_context.hpp>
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

// The time-outs of the waits for the worker's answers on one io_context,
// with its wake gate. A Read answered in a millisecond waits under a
// time-out of seconds: a timer of its own per wait was armed (a system call)
// and cancelled for every Read. Here one timer per io_context stays armed
// at the earliest deadline; a wait whose deadline is later, as nearly
// every one is, registers without touching it, and a wait that ends takes
// itself out. The timer does not keep the io_context running: it counts as
// no work, as an idle context must end its run while a wait's coroutine
// (which counts) is what keeps it busy.
class ReplyDeadlines : public asio::execution_context::service {
 public:
  // A registered wait: resumed once, by its wake-up or by its time-out.
  struct Wait {
    virtual ~Wait() = default;
    virtual void resume() = 0;

   private:
    friend class ReplyDeadlines;
    std::multimap<MonoClock::time_point, std::shared_ptr<Wait>>::iterator at;
    bool registered = false;
  };

  static inline asio::execution_context::id id;

  explicit ReplyDeadlines(asio::execution_context& context)
      : asio::execution_context::service(context),
        gate_(asio::use_service<ReplyWakeGate>(context).handle()),
        alive_(std::make_shared<char>()) {}

  // The service of `executor`'s context, looked up in the context's
  // registry (a lock) only when the thread asks for another context than
  // the last time.
  static ReplyDeadlines& of(const asio::any_io_executor& executor) {
    struct Last {
      asio::execution_context* context = nullptr;
      ReplyDeadlines* service = nullptr;
      std::weak_ptr<char> alive;  // expired once the service is gone
    };
    thread_local Last last;
    auto& context = asio::query(executor, asio::execution::context);
    if (last.context != &context || last.alive.expired()) {
      auto& service = asio::use_service<ReplyDeadlines>(context);
      last = Last{&context, &service, service.alive_};
    }
    return *last.service;
  }

  const ReplyWakeGate::Handle& gate() const { return gate_; }

  // Registers `wait` to be resumed at `deadline` unless taken out before;
  // `then` runs under the lock that taking out and the time-out take, so
  // the wait cannot resume before it is done.
  template <class Then>
  void add(std::shared_ptr<Wait> wait, MonoClock::time_point deadline,
           const asio::any_io_executor& executor, Then&& then) {
    std::lock_guard lock(mutex_);
    Wait& w = *wait;
    w.at = waits_.emplace(deadline, std::move(wait));
    w.registered = true;
    if (!armed_ || deadline < *armed_) arm(deadline, executor);
    std::forward<Then>(then)();
  }

  // Takes `wait` out; true when it was still registered: the caller resumes
  // it. False when its time-out (or the shutdown) took it first.
  bool take(Wait& wait) {
    std::lock_guard lock(mutex_);
    if (!wait.registered) return false;
    wait.registered = false;
    waits_.erase(wait.at);  // the caller holds the wait
    return true;
  }

 private:
  void arm(MonoClock::time_point deadline, const asio::any_io_executor& executor) {
    if (!timer_) {
      // The work count is an io_context's: on another kind of context the
      // timer counts as work, as any timer does.
      if (const auto* io = executor.target<asio::io_context::executor_type>()) {
        io_ = &io->context();
      }
      timer_.emplace(executor);
    }
    armed_ = deadline;
    const std::uint64_t generation = ++generation_;
    timer_->expires_at(deadline);  // a wait armed before ends as stale
    timer_->async_wait([this, generation](const std::error_code&) { expired(generation); });
    if (io_ != nullptr) io_->get_executor().on_work_finished();
  }

  void expired(std::uint64_t generation) {
    // Given back for the handler's end, which counts it as finished work.
    if (io_ != nullptr) io_->get_executor().on_work_started();
    std::vector<std::shared_ptr<Wait>> due;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) return;  // armed again since
      armed_.reset();
      const auto now = MonoClock::now();
      while (!waits_.empty() && waits_.begin()->first <= now) {
        auto w = std::move(waits_.begin()->second);
        w->registered = false;
        waits_.erase(waits_.begin());
        due.push_back(std::move(w));
      }
      if (!waits_.empty()) arm(waits_.begin()->first, timer_->get_executor());
    }
    for (auto& w : due) w->resume();
  }

  // The waits still registered go, and with their handlers the suspended
  // coroutines, as the io_context's own pending operations do.
  void shutdown() override {
    std::multimap<MonoClock::time_point, std::shared_ptr<Wait>> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto& [deadline, w] : waits_) w->registered = false;
      dropped.swap(waits_);
      armed_.reset();
      ++generation_;
    }
    dropped.clear();
    timer_.reset();
  }

  asio::io_context* io_ = nullptr;  // when the timer is one's
  ReplyWakeGate::Handle gate_;
  std::shared_ptr<char> alive_;
  std::mutex mutex_;
  std::multimap<MonoClock::time_point, std::shared_ptr<Wait>> waits_;
  std::optional<MonoClock::time_point> armed_;  // the timer's expiry while it is armed
  std::uint64_t generation_ = 0;                // of the timer's latest wait
  std::optional<asio::steady_timer> timer_;
};

namespace detail {
template <class Handler>
struct AsyncReplyWait final : ReplyDeadlines::Wait {
  explicit AsyncReplyWait(Handler h) : handler(std::move(h)) {}
  Handler handler;
  void resume() override { std::move(handler)(); }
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
        using Wait = detail::AsyncReplyWait<decltype(handler)>;
        ReplyDeadlines& deadlines = ReplyDeadlines::of(executor);
        auto wait = std::make_shared<Wait>(std::move(handler));
        std::weak_ptr<ReplyDeadlines::Wait> weak = wait;
        // Posted only while the gate is open, so the io_context and with it
        // `deadlines` are there when the step runs.
        const auto post_wake = [executor, weak, &deadlines, gate = deadlines.gate()] {
          gate.run([&] {
            asio::post(executor, [weak, &deadlines] {
              if (auto w = weak.lock(); w && deadlines.take(*w)) w->resume();
            });
          });
        };
        // The frame (the receiver) is touched only under the deadlines'
        // lock, which both ways of resuming take first: the coroutine
        // cannot resume (and end) on another thread before this step is
        // done.
        bool registered = false;
        deadlines.add(wait, MonoClock::now() + std::max(timeout, std::chrono::milliseconds(1)),
                      executor, [&] { registered = watched.on_ready(post_wake); });
        if (!registered) post_wake();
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
