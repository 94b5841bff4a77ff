#pragma once

// The terminal the browser runs on: raw input, the alternate screen, key
// events with a time-out and plain byte output. One interface with a POSIX
// backend (termios), a Windows console backend and a scripted one for tests
// and benchmarks.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "tui/keys.h"

namespace korvo::tui {

struct TermSize {
  int width = 0;
  int height = 0;

  friend bool operator==(const TermSize&, const TermSize&) = default;
};

struct InputEvent {
  enum class Type : std::uint8_t {
    Key,
    Resize,
    // The process was asked to end (SIGTERM, SIGHUP, console close): the
    // session ends as after "q".
    Stop,
  };
  Type type = Type::Key;
  KeyEvent key;

  static InputEvent of(KeyEvent k) { return InputEvent{Type::Key, k}; }
  static InputEvent resize() { return InputEvent{Type::Resize, {}}; }
  static InputEvent stop() { return InputEvent{Type::Stop, {}}; }
};

// Alternate screen on, cursor hidden, screen cleared; and the way back.
inline constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
inline constexpr std::string_view kLeaveScreen = "\x1b[0m\x1b[?25h\x1b[?1049l";

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Raw mode and the alternate screen; on failure nothing stays changed.
  virtual Result<void> enter() = 0;
  // Back to the mode and screen found by `enter`; safe to call twice.
  virtual void leave() = 0;
  virtual TermSize size() = 0;
  // Waits up to `timeout` for one event; nothing when the time ran out.
  virtual Result<std::optional<InputEvent>> poll(std::chrono::milliseconds timeout) = 0;
  virtual Result<void> write(std::string_view bytes) = 0;
};

// The process's own terminal (standard input and output). Fails, changing
// nothing, when either is not a terminal.
Result<std::unique_ptr<Terminal>> open_terminal();

}  // namespace korvo::tui
