#pragma once

// Key events of the terminal browser and the two decoders that make them: the
// byte stream of a VT terminal (POSIX, or any terminal speaking ANSI), and the
// key records of the Windows console.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::tui {

enum class Key : std::uint8_t {
  Char,  // a character, in `ch`
  Enter,
  Esc,
  Backspace,
  Tab,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,  // F1..F24, number in `ch`
};

// Terminals deliver presses only; the other kinds exist so that input from
// elsewhere can say so, and the key handling drops them.
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  Key key = Key::Char;
  char32_t ch = 0;
  KeyKind kind = KeyKind::Press;

  static KeyEvent of(Key k) { return KeyEvent{k, 0, KeyKind::Press}; }
  static KeyEvent character(char32_t c) { return KeyEvent{Key::Char, c, KeyKind::Press}; }

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// "Up", "Char(a)", "F5": for test output and logs.
std::string key_name(const KeyEvent& e);

// Turns the bytes a VT terminal sends in raw mode into key events. Bytes may
// arrive split anywhere; what is incomplete waits for the next feed. A lone
// ESC cannot be told from the start of a sequence, so it waits too, until
// the caller, after a short silence, calls `flush`.
class KeyDecoder {
 public:
  // Decodes what it can and appends the events.
  void feed(std::string_view bytes, std::vector<KeyEvent>& out);
  // Whether bytes wait for more (the caller then waits briefly and flushes).
  bool pending() const { return !buf_.empty(); }
  // Ends the wait: a lone ESC is Esc, ESC with one printable character is
  // that character; the rest of a cut sequence is dropped.
  void flush(std::vector<KeyEvent>& out);

 private:
  // Decodes one event at the front of buf_; returns the bytes used, 0 when
  // the front is incomplete.
  std::size_t decode_one(std::vector<KeyEvent>& out) const;

  std::string buf_;
};

// Maps one Windows console key record (virtual-key code, its UTF-16 unit,
// the control-key state, key down or up) to an event. Named keys (Enter,
// Tab, Backspace, Esc, arrows, ...) count by their virtual key; a letter
// key held with Ctrl counts as its letter, whatever control character it
// types (Ctrl+J is j, not Enter; Ctrl+I is i, not Tab). Key-up records and
// lone modifier keys give nothing; a surrogate pair gives one character
// from its second record.
class ConsoleKeyMapper {
 public:
  // The control-key state bits that the mapping looks at.
  static constexpr std::uint32_t kRightAlt = 0x0001;
  static constexpr std::uint32_t kLeftAlt = 0x0002;
  static constexpr std::uint32_t kRightCtrl = 0x0004;
  static constexpr std::uint32_t kLeftCtrl = 0x0008;

  bool map(std::uint16_t virtual_key, char16_t unit, std::uint32_t control_state, bool key_down,
           KeyEvent& out);

 private:
  char16_t high_ = 0;
};

}  // namespace korvo::tui
