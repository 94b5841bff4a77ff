#pragma once

// A terminal that plays a script: queued input steps, a fixed (changeable)
// size, and a record of what was written. Tests drive the browser's loop
// with it; the benchmark measures key-to-frame latency with its time stamps.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tui/terminal.h"

namespace korvo::tui {

class ScriptedTerminal final : public Terminal {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ScriptedTerminal(TermSize size) : size_(size) {}

  // One poll hands out the event; an empty step is a poll that times out.
  // `before` runs when the step is taken (to move a test clock, resize, ...).
  struct Step {
    std::optional<InputEvent> event;
    std::function<void()> before;
  };
  void push(Step step) { steps_.push_back(std::move(step)); }
  void key(KeyEvent k) { push({InputEvent::of(k), {}}); }
  void key(Key k) { key(KeyEvent::of(k)); }
  // Each byte of ASCII text as a character key.
  void type(std::string_view text);
  void idle(std::function<void()> before = {}) { push({std::nullopt, std::move(before)}); }

  void set_size(TermSize size) { size_ = size; }
  // Fails the next enter / poll / write with this text.
  std::optional<std::string> enter_error, poll_error, write_error;
  // Keep the written bytes (off: only count them).
  bool keep_output = true;

  Result<void> enter() override;
  void leave() override;
  TermSize size() override { return size_; }
  // A script that has run out is an error, so that a test that forgets to
  // end the session fails instead of hanging.
  Result<std::optional<InputEvent>> poll(std::chrono::milliseconds timeout) override;
  Result<void> write(std::string_view bytes) override;

  bool entered() const { return entered_; }
  int enters() const { return enters_; }
  int leaves() const { return leaves_; }
  const std::string& output() const { return output_; }
  // Bytes of each write (one per frame).
  const std::vector<std::size_t>& writes() const { return writes_; }
  // For every key handed out: the time from handing it out to the end of
  // the next write.
  const std::vector<Clock::duration>& key_latencies() const { return latencies_; }
  std::size_t steps_left() const { return steps_.size(); }

 private:
  TermSize size_;
  std::deque<Step> steps_;
  bool entered_ = false;
  int enters_ = 0, leaves_ = 0;
  std::string output_;
  std::vector<std::size_t> writes_;
  std::optional<Clock::time_point> key_out_;
  std::vector<Clock::duration> latencies_;
};

}  // namespace korvo::tui
