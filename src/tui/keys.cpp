/*
 * Turns terminal input bytes and console key records into KeyEvents. KeyDecoder::feed appends
 * bytes to buf_ and calls decode_one repeatedly. decode_one returns how many leading bytes it
 * used, or 0 when buf_ starts with an unfinished sequence, which then waits for the next feed or
 * for flush. flush settles what is left: a lone ESC becomes Esc, ESC plus a printable byte becomes
 * that character, and anything else is dropped. ConsoleKeyMapper::map works on virtual-key codes
 * and UTF-16 units instead, keeping a high surrogate in high_ between calls.
 */
#include "tui/keys.h"

#include <fmt/format.h>

#include "tui/screen.h"

namespace korvo::tui {

namespace {

constexpr char kEsc = '\x1b';

bool printable(unsigned char b) {
  return b >= 0x20 && b < 0x7F;
}

// The event of a control byte (not ESC); false for bytes that mean nothing.
bool control_key(unsigned char b, KeyEvent& out) {
  // Enter, Backspace and Tab are matched before the Ctrl+letter range, so 0x0D, 0x0A, 0x08 and
  // 0x09 do not come out as m, j, h and i; 0x0C gives 'l'. 0x00 and 0x1C-0x1F give nothing.
  switch (b) {
    case '\r':
    case '\n':
      out = KeyEvent::of(Key::Enter);
      return true;
    case 0x7F:
    case 0x08:
      out = KeyEvent::of(Key::Backspace);
      return true;
    case '\t':
      out = KeyEvent::of(Key::Tab);
      return true;
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) {  // Ctrl+letter counts as the letter
    out = KeyEvent::character(static_cast<char32_t>('a' + b - 1));
    return true;
  }
  return false;
}

// The key of a CSI sequence's final byte and first parameter.
bool csi_key(char final, int param, KeyEvent& out) {
  // Letter finals map directly and ignore param, with P to S giving function keys 1 to 4. For '~'
  // the key comes from param: the editing keys first, then the function keys listed in kCodes,
  // else nothing.
  switch (final) {
    case 'A':
      out = KeyEvent::of(Key::Up);
      return true;
    case 'B':
      out = KeyEvent::of(Key::Down);
      return true;
    case 'C':
      out = KeyEvent::of(Key::Right);
      return true;
    case 'D':
      out = KeyEvent::of(Key::Left);
      return true;
    case 'H':
      out = KeyEvent::of(Key::Home);
      return true;
    case 'F':
      out = KeyEvent::of(Key::End);
      return true;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      out = KeyEvent{Key::Function, static_cast<char32_t>(final - 'P' + 1), KeyKind::Press};
      return true;
    case '~':
      break;
    default:
      return false;
  }
  switch (param) {
    case 1:
    case 7:
      out = KeyEvent::of(Key::Home);
      return true;
    case 4:
    case 8:
      out = KeyEvent::of(Key::End);
      return true;
    case 2:
      out = KeyEvent::of(Key::Insert);
      return true;
    case 3:
      out = KeyEvent::of(Key::Delete);
      return true;
    case 5:
      out = KeyEvent::of(Key::PageUp);
      return true;
    case 6:
      out = KeyEvent::of(Key::PageDown);
      return true;
    default:
      break;
  }
  // F1..F12 in the ~ form: 11-15, 17-21, 23-24 (gaps are historical).
  static constexpr int kCodes[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  // The position in kCodes gives the function number: param 17 is index 5, so function key 6.
  for (int i = 0; i < 12; ++i) {
    if (kCodes[i] == param) {
      out = KeyEvent{Key::Function, static_cast<char32_t>(i + 1), KeyKind::Press};
      return true;
    }
  }
  return false;
}

}  // namespace

// kNames is indexed by the numeric value of e.key, so its entries are read in the order of the Key
// enumeration. A function key adds its number, as "F12", and a Char adds the character in
// parentheses.
std::string key_name(const KeyEvent& e) {
  static constexpr const char* kNames[] = {
      "Char",  "Enter", "Esc", "Backspace", "Tab",      "Up",     "Down",   "Left",
      "Right", "Home",  "End", "PageUp",    "PageDown", "Insert", "Delete", "F"};
  std::string name = kNames[static_cast<int>(e.key)];
  if (e.key == Key::Char) {
    std::string c;
    append_utf8(c, e.ch);
    name += "(" + c + ")";
  } else if (e.key == Key::Function) {
    name += std::to_string(static_cast<unsigned>(e.ch));
  }
  if (e.kind == KeyKind::Repeat) name += "/repeat";
  if (e.kind == KeyKind::Release) name += "/release";
  return name;
}

std::size_t KeyDecoder::decode_one(std::vector<KeyEvent>& out) const {
  const auto b0 = static_cast<unsigned char>(buf_[0]);
  if (b0 != static_cast<unsigned char>(kEsc)) {
    if (b0 < 0x80) {
      KeyEvent e;
      if (printable(b0)) {
        out.push_back(KeyEvent::character(b0));
      } else if (control_key(b0, e)) {
        out.push_back(e);
      }
      return 1;
    }
    // UTF-8: wait for a cut sequence, drop invalid bytes.
    int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    // A lead byte 0xC0-0xDF announces 2 bytes, 0xE0-0xEF 3 and 0xF0-0xF7 4. A stray continuation
    // byte, or 0xF8 and above, gives 0 and is skipped alone.
    if (len == 0) return 1;
    for (std::size_t i = 1; i < static_cast<std::size_t>(len); ++i) {
      // Returning 0 keeps a sequence cut between reads in buf_ until more bytes come; a
      // non-continuation byte drops only the lead byte, so that byte is decoded on its own next.
      if (i >= buf_.size()) return 0;
      if ((static_cast<unsigned char>(buf_[i]) & 0xC0) != 0x80) return 1;
    }
    std::size_t pos = 0;
    const char32_t cp =
        next_code_point(std::string_view(buf_).substr(0, static_cast<std::size_t>(len)), pos);
    if (pos != static_cast<std::size_t>(len)) return 1;  // overlong or a surrogate
    out.push_back(KeyEvent::character(cp));
    return pos;
  }
  // A lone ESC may start a sequence, so it waits; flush turns it into Esc.
  if (buf_.size() < 2) return 0;
  const char b1 = buf_[1];
  if (b1 == '[') {
    // CSI: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, one final.
    std::size_t i = 2;
    // Only the digits before the first ';' build first, and the cap stops the growth. "\x1b[15;2~"
    // gives param 15, which is function key 5 with the modifier ignored, and an empty first
    // parameter counts as 1.
    int first = 0;
    bool in_first = true;
    while (i < buf_.size()) {
      const auto c = static_cast<unsigned char>(buf_[i]);
      if (c >= 0x40 && c <= 0x7E) {
        KeyEvent e;
        // The modifier parameter after ';' does not change the key.
        if (csi_key(static_cast<char>(c), first == 0 ? 1 : first, e)) out.push_back(e);
        return i + 1;
      }
      if (c < 0x20 || c > 0x3F) return i;  // broken sequence: drop what came before
      if (c == ';') in_first = false;
      if (in_first && c >= '0' && c <= '9' && first < 1000) first = first * 10 + (c - '0');
      ++i;
    }
    // The final byte has not arrived yet, so the whole sequence waits.
    return 0;
  }
  if (b1 == 'O') {  // SS3
    if (buf_.size() < 3) return 0;
    const char c = buf_[2];
    KeyEvent e;
    if (c == 'M') {
      out.push_back(KeyEvent::of(Key::Enter));
    } else if (csi_key(c, 1, e) && c != '~') {
      out.push_back(e);
    }
    return 3;
  }
  if (printable(static_cast<unsigned char>(b1))) {  // Alt+character
    out.push_back(KeyEvent::character(static_cast<unsigned char>(b1)));
    return 2;
  }
  // ESC before another control byte (or a second ESC): the Esc key alone.
  out.push_back(KeyEvent::of(Key::Esc));
  return 1;
}

// Decoding continues until the buffer empties or decode_one needs more bytes; the remainder stays
// in buf_ for the next feed.
void KeyDecoder::feed(std::string_view bytes, std::vector<KeyEvent>& out) {
  buf_.append(bytes);
  std::size_t used = 0;
  while (!buf_.empty()) {
    used = decode_one(out);
    if (used == 0) break;
    buf_.erase(0, used);
  }
}

void KeyDecoder::flush(std::vector<KeyEvent>& out) {
  if (buf_.empty()) return;
  if (buf_[0] == kEsc) {
    if (buf_.size() == 1) {
      out.push_back(KeyEvent::of(Key::Esc));
    } else if (buf_.size() == 2 && printable(static_cast<unsigned char>(buf_[1]))) {
      out.push_back(KeyEvent::character(static_cast<unsigned char>(buf_[1])));
    }
  }
  // Any other leftover, such as a cut UTF-8 sequence or an unfinished CSI, is dropped.
  buf_.clear();
}

// Only key-down records give events. Named keys are matched first by virtual-key code, then F1 to
// F24, where 0x70 gives 1 and 0x87 gives 24.
bool ConsoleKeyMapper::map(std::uint16_t vk, char16_t unit, std::uint32_t control_state,
                           bool key_down, KeyEvent& out) {
  if (!key_down) return false;
  switch (vk) {
    case 0x08:
      out = KeyEvent::of(Key::Backspace);
      return true;
    case 0x09:
      out = KeyEvent::of(Key::Tab);
      return true;
    case 0x0D:
      out = KeyEvent::of(Key::Enter);
      return true;
    case 0x1B:
      out = KeyEvent::of(Key::Esc);
      return true;
    case 0x21:
      out = KeyEvent::of(Key::PageUp);
      return true;
    case 0x22:
      out = KeyEvent::of(Key::PageDown);
      return true;
    case 0x23:
      out = KeyEvent::of(Key::End);
      return true;
    case 0x24:
      out = KeyEvent::of(Key::Home);
      return true;
    case 0x25:
      out = KeyEvent::of(Key::Left);
      return true;
    case 0x26:
      out = KeyEvent::of(Key::Up);
      return true;
    case 0x27:
      out = KeyEvent::of(Key::Right);
      return true;
    case 0x28:
      out = KeyEvent::of(Key::Down);
      return true;
    case 0x2D:
      out = KeyEvent::of(Key::Insert);
      return true;
    case 0x2E:
      out = KeyEvent::of(Key::Delete);
      return true;
    default:
      break;
  }
  if (vk >= 0x70 && vk <= 0x87) {  // VK_F1..VK_F24
    out = KeyEvent{Key::Function, static_cast<char32_t>(vk - 0x70 + 1), KeyKind::Press};
    return true;
  }
  if (vk >= 'A' && vk <= 'Z') {
    // Ctrl with a letter types a control character (or, on some consoles,
    // none); Ctrl with Alt is AltGr, which types the layout's character.
    const bool ctrl = (control_state & (kLeftCtrl | kRightCtrl)) != 0;
    const bool alt = (control_state & (kLeftAlt | kRightAlt)) != 0;
    // A letter reports Ctrl when its unit is a control character, or when there is no unit and
    // Ctrl is held without Alt. Either way the event is the plain letter, as in control_key, and a
    // pending high surrogate is dropped.
    if ((unit >= 0x01 && unit <= 0x1A) || (unit == 0 && ctrl && !alt)) {
      high_ = 0;
      out = KeyEvent::character(static_cast<char32_t>('a' + (vk - 'A')));
      return true;
    }
  }
  if (unit == 0) return false;  // Shift, Ctrl, Alt and other keys without text
  // A high surrogate yields nothing until the low one arrives in a later call: 0xD83D then 0xDE00
  // give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_ = unit;
    return false;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    const char16_t high = high_;
    high_ = 0;
    // A low surrogate without a preceding high one is dropped.
    if (high == 0) return false;
    out = KeyEvent::character(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
                              (static_cast<char32_t>(unit) - 0xDC00));
    return true;
  }
  high_ = 0;
  // Other control units go through the same table as terminal bytes; any other unit, including
  // non-ASCII characters of the basic plane, becomes that character.
  if (unit < 0x20 || unit == 0x7F) return control_key(static_cast<unsigned char>(unit), out);
  out = KeyEvent::character(unit);
  return true;
}

}  // namespace korvo::tui
