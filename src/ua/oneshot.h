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

#include <chrono>
#include <condition_variable>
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
  bool sender_gone = false;  // sent, or dropped without an answer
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
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_closed) return false;
      state->value.emplace(std::move(value));
    }
    state->ready.notify_all();
    return true;
  }

 private:
  // Dropping the sender without an answer tells the asker at once.
  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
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

  // Stops waiting; a later send fails.
  void close() noexcept {
    if (!state_) return;
    std::optional<T> unread;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      unread = std::move(state_->value);
      state_->value.reset();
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
