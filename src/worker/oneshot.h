#pragma once

// A one-shot reply channel: the worker sends at most one answer, the asker
// waits for it with a time-out of its own.
//
// The asker's give-up is atomic with the worker's send: both happen under the
// channel's lock. When the time-out expires the asker closes the channel and,
// in the same step, takes an answer that arrived meanwhile. So either the
// asker gets the answer or the worker's send reports failure; an answer is
// never lost while the worker believes it was delivered (a Subscribe whose
// send fails is undone by the worker).
//
// An asker that must not block registers a wake-up instead (`on_ready`): the
// sender takes it out under the channel's lock when it answers or is
// dropped, and calls it once the lock is released. Called under the lock, a
// wake-up that woke the asker's thread (which then preempts the sender, as
// it often does on a busy machine) had that thread find the channel still
// locked when it came for the answer: it slept again, and the sender woke it
// a second time on unlocking. So the wake-up may run after the receiver has
// gone (it was taken out before the receiver unregistered it): it must only
// hand the news on, and must stay safe to call for as long as it exists.
// Closing or dropping the receiver unregisters a wake-up not taken yet.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvo {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool receiver_closed = false;
  bool sender_gone = false;    // sent, or dropped without an answer
  std::function<void()> wake;  // taken out once sender_gone is set, called after the lock

  // Under the lock: marks the sender gone and hands out the wake-up to call
  // once the lock is released.
  std::function<void()> sender_done() {
    sender_gone = true;
    std::function<void()> out = std::move(wake);
    wake = nullptr;
    return out;
  }
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { release(); }

  // True when nobody waits for the answer any more (or it was sent already).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

  // Sends the one answer. False when the asker has stopped waiting (or an
  // answer was sent before); the value is then dropped.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::function<void()> wake;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_closed) {
        state->sender_gone = true;
        return false;
      }
      state->value.emplace(std::move(value));
      wake = state->sender_done();
    }
    state->ready.notify_all();
    if (wake) wake();
    return true;
  }

 private:
  // Dropping the sender without an answer tells the asker at once.
  void release() noexcept {
    if (!state_) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      wake = state_->sender_done();
    }
    state_->ready.notify_all();
    state_.reset();
    if (wake) wake();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

enum class ReplyStatus {
  Answered,  // the answer is in `value`
  Closed,    // the sender was dropped without answering
  TimedOut,  // no answer in time; the channel is closed now
};

template <class T>
struct ReplyWait {
  ReplyStatus status = ReplyStatus::Closed;
  std::optional<T> value;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { close(); }

  // Blocks (without spinning) until the answer arrives, the sender is
  // dropped, or `timeout` has passed. On the time-out the channel is closed
  // and an answer that was sent in the meantime is still taken.
  template <class Rep, class Period>
  ReplyWait<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
    ReplyWait<T> out;
    if (!state_) return out;
    auto state = std::move(state_);
    std::unique_lock lock(state->mutex);
    const bool done = state->ready.wait_for(lock, timeout, [&] { return state->sender_gone; });
    if (!done) state->receiver_closed = true;
    if (state->value) {
      out.status = ReplyStatus::Answered;
      out.value = std::move(state->value);
      state->value.reset();
    } else {
      out.status = done ? ReplyStatus::Closed : ReplyStatus::TimedOut;
    }
    state->receiver_closed = true;
    return out;
  }

  // Whether a wait would end at once: the answer is there or the sender is
  // gone (a spent receiver counts as gone).
  bool ready() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }

  // Registers the wake-up of an asker that does not block. False (and
  // nothing registered) when the answer is there already or the sender is
  // gone: the asker can finish at once.
  bool on_ready(std::function<void()> wake) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->sender_gone) return false;
    state_->wake = std::move(wake);
    return true;
  }

  // Unregisters a wake-up that `on_ready` registered and the asker no longer
  // waits for (it waited on another receiver's news, or ran out of time): the
  // wake-up names the asker's executor, which need not outlive this channel.
  void drop_wake() {
    if (!state_) return;
    std::function<void()> wake;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    wake = std::move(state_->wake);
    state_->wake = nullptr;
  }

  // Ends a wait that was woken or has run out of time: takes the answer, or
  // reports the sender gone, or closes the channel (a later send fails).
  // Unregisters the wake-up. The receiver is spent afterwards.
  ReplyWait<T> take_or_close() {
    ReplyWait<T> out;
    if (!state_) return out;
    auto state = std::move(state_);
    std::function<void()> wake;  // destroyed outside the lock
    std::lock_guard lock(state->mutex);
    wake = std::move(state->wake);
    state->wake = nullptr;
    if (state->value) {
      out.status = ReplyStatus::Answered;
      out.value = std::move(state->value);
      state->value.reset();
    } else {
      out.status = state->sender_gone ? ReplyStatus::Closed : ReplyStatus::TimedOut;
    }
    state->receiver_closed = true;
    return out;
  }

  // Stops waiting; a later send fails.
  void close() noexcept {
    if (!state_) return;
    std::optional<T> unread;     // destroyed outside the lock
    std::function<void()> wake;  // likewise
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      unread = std::move(state_->value);
      state_->value.reset();
      wake = std::move(state_->wake);
      state_->wake = nullptr;
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace korvo
