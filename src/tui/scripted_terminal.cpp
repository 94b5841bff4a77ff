/*
 * Plays the queued steps to the browser loop, counts enter and leave calls, records the writes,
 * and times each key from being handed out to the next write.
 */
#include "tui/scripted_terminal.h"

namespace korvo::tui {

void ScriptedTerminal::type(std::string_view text) {
  // Works on bytes, not code points: each byte of multi-byte UTF-8 becomes its own character.
  for (char c : text) key(KeyEvent::character(static_cast<unsigned char>(c)));
}

Result<void> ScriptedTerminal::enter() {
  if (enter_error) return Error(*enter_error);
  entered_ = true;
  ++enters_;
  return {};
}

void ScriptedTerminal::leave() {
  if (!entered_) return;
  entered_ = false;
  ++leaves_;
}

Result<std::optional<InputEvent>> ScriptedTerminal::poll(std::chrono::milliseconds) {
  if (poll_error) return Error(*poll_error);
  if (steps_.empty()) return Error("the script has run out");
  Step step = std::move(steps_.front());
  steps_.pop_front();
  if (step.before) step.before();
  // Only key events start a latency measurement; the next write ends it.
  if (step.event && step.event->type == InputEvent::Type::Key) key_out_ = Clock::now();
  return step.event;
}

Result<void> ScriptedTerminal::write(std::string_view bytes) {
  if (write_error) return Error(*write_error);
  if (keep_output) output_.append(bytes);
  writes_.push_back(bytes.size());
  if (key_out_) {
    latencies_.push_back(Clock::now() - *key_out_);
    key_out_.reset();
  }
  return {};
}

}  // namespace korvo::tui
