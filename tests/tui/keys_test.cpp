// The VT input decoder and the Windows console key-record mapping.

#include "tui/keys.h"

#include <gtest/gtest.h>

namespace {

using korvo::tui::ConsoleKeyMapper;
using korvo::tui::Key;
using korvo::tui::KeyDecoder;
using korvo::tui::KeyEvent;

std::string names(const std::vector<KeyEvent>& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : " ") + korvo::tui::key_name(e);
  return out;
}

std::string decode(std::string_view bytes, bool one_by_one = false) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  if (one_by_one) {
    for (char c : bytes) d.feed(std::string_view(&c, 1), out);
  } else {
    d.feed(bytes, out);
  }
  d.flush(out);  // the silence after the input
  return names(out);
}

TEST(KeyDecoder, ByteStringsToKeys) {
  struct Case {
    std::string bytes;
    std::string keys;
  };
  const Case cases[] = {
      {"aZ/ 9", "Char(a) Char(Z) Char(/) Char( ) Char(9)"},
      {"\r\n", "Enter Enter"},
      {"\x7f\x08\t", "Backspace Backspace Tab"},
      {"\x03\x11", "Char(c) Char(q)"},  // Ctrl+C, Ctrl+Q
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "Up Down Right Left"},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", "Up Down Right Left"},
      {"\x1b[H\x1b[1~\x1b[7~\x1bOH", "Home Home Home Home"},
      {"\x1b[F\x1b[4~\x1b[8~\x1bOF", "End End End End"},
      {"\x1b[5~\x1b[6~\x1b[3~\x1b[2~", "PageUp PageDown Delete Insert"},
      {"\x1bOP\x1b[15~\x1b[24~\x1b[1;2Q", "F1 F5 F12 F2"},
      {"\x1b[1;5A\x1b[1;3D\x1b[5;2~", "Up Left PageUp"},  // modifiers ignored
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "Char(é) Char(€) Char(😀)"},
      {"a\xff\x80"
       "b\xc0\xaf",
       "Char(a) Char(b)"},  // invalid bytes dropped
      {"\x1b", "Esc"},
      {"\x1bq", "Char(q)"},  // Alt+q
      {"\x1b\x1b", "Esc Esc"},
      {"\x1b\r", "Esc Enter"},
      {"\x1b[200~", ""},       // sequences without a key mean nothing
      {"\x1b[1", ""},          // cut off for good
      {"\x1b[", "Char([)"},    // Alt+[
      {"\x1b[x\x1b[A", "Up"},  // an unknown final byte is dropped whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.keys) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(decode(c.bytes, true), c.keys) << "split: " << ::testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, LoneEscWaitsForTheSilence) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  d.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.pending());
  d.feed("[", out);
  d.feed("6", out);
  EXPECT_TRUE(out.empty());
  d.feed("~x", out);
  EXPECT_EQ(names(out), "PageDown Char(x)");
  EXPECT_FALSE(d.pending());
  d.feed("\xe2\x82", out);  // a cut character waits too
  EXPECT_TRUE(d.pending());
  d.feed("\xac", out);
  EXPECT_EQ(names(out), "PageDown Char(x) Char(€)");
}

TEST(ConsoleKeys, RecordsToKeys) {
  constexpr std::uint32_t none = 0;
  constexpr std::uint32_t lctrl = ConsoleKeyMapper::kLeftCtrl;
  constexpr std::uint32_t rctrl = ConsoleKeyMapper::kRightCtrl;
  constexpr std::uint32_t altgr = ConsoleKeyMapper::kRightAlt | ConsoleKeyMapper::kLeftCtrl;
  constexpr std::uint32_t shift = 0x0010;
  struct Case {
    std::uint16_t vk;
    char16_t unit;
    std::uint32_t control;
    bool down;
    std::string key;  // empty: no event
  };
  const Case cases[] = {
      {0x26, 0, none, true, "Up"},
      {0x28, 0, none, true, "Down"},
      {0x25, 0, none, true, "Left"},
      {0x27, 0, none, true, "Right"},
      {0x21, 0, none, true, "PageUp"},
      {0x22, 0, none, true, "PageDown"},
      {0x24, 0, none, true, "Home"},
      {0x23, 0, none, true, "End"},
      {0x0D, u'\r', none, true, "Enter"},
      {0x0D, u'\n', lctrl, true, "Enter"},  // Ctrl+Enter is still Enter
      {0x09, u'\t', none, true, "Tab"},
      {0x1B, 0x1B, none, true, "Esc"},
      {0x08, 0x08, none, true, "Backspace"},
      {0x08, 0x7F, lctrl, true, "Backspace"},
      {0x2E, 0, none, true, "Delete"},
      {0x74, 0, none, true, "F5"},
      {0x51, u'q', none, true, "Char(q)"},
      {0x51, u'Q', shift, true, "Char(Q)"},
      {0x4A, u'j', none, true, "Char(j)"},
      // Ctrl with a letter counts as the letter, whatever control character
      // the console puts in the record.
      {0x4A, 0x0A, lctrl, true, "Char(j)"},  // Ctrl+J (LF): moves down, not Enter
      {0x4D, 0x0D, rctrl, true, "Char(m)"},  // Ctrl+M (CR): not Enter
      {0x49, 0x09, lctrl, true, "Char(i)"},  // Ctrl+I (HT): not Tab
      {0x48, 0x08, lctrl, true, "Char(h)"},  // Ctrl+H (BS): not Backspace
      {0x43, 0x03, lctrl, true, "Char(c)"},  // Ctrl+C
      {0x4A, 0x0A, lctrl | shift, true, "Char(j)"},
      {0x4B, 0, lctrl, true, "Char(k)"},     // a console that gives no character
      {0x51, u'@', altgr, true, "Char(@)"},  // AltGr+Q on a German layout
      {0x4B, 0, altgr, true, ""},            // AltGr with a key that types nothing
      {0x00, u'é', none, true, "Char(é)"},
      {0x4A, 0x0A, lctrl, false, ""},  // key up
      {0x51, u'q', none, false, ""},
      {0x10, 0, shift, true, ""},
      {0x11, 0, lctrl, true, ""},  // Shift, Ctrl alone
  };
  for (const auto& c : cases) {
    ConsoleKeyMapper m;
    KeyEvent e;
    const bool got = m.map(c.vk, c.unit, c.control, c.down, e);
    EXPECT_EQ(got ? korvo::tui::key_name(e) : "", c.key)
        << "vk 0x" << std::hex << c.vk << " unit 0x" << int(c.unit) << " control 0x" << c.control;
  }
}

TEST(ConsoleKeys, SurrogatePairIsOneCharacter) {
  ConsoleKeyMapper m;
  KeyEvent e;
  EXPECT_FALSE(m.map(0, 0xD83D, 0, true, e));
  ASSERT_TRUE(m.map(0, 0xDE00, 0, true, e));
  EXPECT_EQ(e, KeyEvent::character(0x1F600));
  // A low half without its high half is dropped.
  EXPECT_FALSE(m.map(0, 0xDE00, 0, true, e));
}

}  // namespace
