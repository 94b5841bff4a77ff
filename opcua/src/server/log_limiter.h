#pragma once

// Lets one log line through per interval and counts the ones held back
// meanwhile: for refusals that a peer can cause as often as it likes, which
// must neither flood the log nor go unsaid.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace opcua::server {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogLimiter(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

  // Nothing when this line is to be held back; otherwise how many were held
  // back since the last one let through.
  std::optional<std::uint64_t> pass(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (passed_once_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    passed_once_ = true;
    last_ = now;
    const auto held = held_;
    held_ = 0;
    return held;
  }

 private:
  std::mutex mutex_;
  Clock::duration interval_;
  Clock::time_point last_{};
  bool passed_once_ = false;
  std::uint64_t held_ = 0;
};

}  // namespace opcua::server
