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
  struct Case {
    std::uint16_t vk;
    char16_t unit;
    bool down;
    std::string key;  // empty: no event
  };
  const Case cases[] = {
      {0x26, 0, true, "Up"},
      {0x28, 0, true, "Down"},
      {0x25, 0, true, "Left"},
      {0x27, 0, true, "Right"},
      {0x21, 0, true, "PageUp"},
      {0x22, 0, true, "PageDown"},
      {0x24, 0, true, "Home"},
      {0x23, 0, true, "End"},
      {0x0D, u'\r', true, "Enter"},
      {0x1B, 0x1B, true, "Esc"},
      {0x08, 0x08, true, "Backspace"},
      {0x2E, 0, true, "Delete"},
      {0x74, 0, true, "F5"},
      {0x51, u'q', true, "Char(q)"},
      {0x51, u'Q', true, "Char(Q)"},
      {0x43, 0x03, true, "Char(c)"},  // Ctrl+C
      {0x00, u'é', true, "Char(é)"},
      {0x51, u'q', false, ""},  // key up
      {0x10, 0, true, ""},
      {0x11, 0, true, ""},  // Shift, Ctrl alone
  };
  for (const auto& c : cases) {
    ConsoleKeyMapper m;
    KeyEvent e;
    const bool got = m.map(c.vk, c.unit, c.down, e);
    EXPECT_EQ(got ? korvo::tui::key_name(e) : "", c.key) << c.vk << " " << int(c.unit);
  }
}

TEST(ConsoleKeys, SurrogatePairIsOneCharacter) {
  ConsoleKeyMapper m;
  KeyEvent e;
  EXPECT_FALSE(m.map(0, 0xD83D, true, e));
  ASSERT_TRUE(m.map(0, 0xDE00, true, e));
  EXPECT_EQ(e, KeyEvent::character(0x1F600));
  // A low half without its high half is dropped.
  EXPECT_FALSE(m.map(0, 0xDE00, true, e));
}

}  // namespace
