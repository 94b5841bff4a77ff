// The cell buffer (text, widths, clipping, controls made visible) and the
// diff that turns two frames into terminal bytes.

#include "tui/screen.h"

#include <gtest/gtest.h>

namespace {

using korvo::tui::Colour;
using korvo::tui::diff_frames;
using korvo::tui::Screen;
using korvo::tui::Style;

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Cells, TextIsClippedControlsReplacedWideCharactersWhole) {
  struct Case {
    const char* name;
    std::string text;
    int x, x_end;
    std::string row;  // the row of an 8-cell screen afterwards
    int returned;
  };
  const Case cases[] = {
      {"plain", "abc", 0, 8, "abc     ", 3},
      {"clipped at the screen", "abcdefghij", 3, 99, "   abcde", 8},
      {"clipped at x_end", "abcdef", 1, 4, " abc    ", 4},
      {"controls", "a\x1b[H\tb\x7f\xc2\x9b", 0, 8, "a" + kFFFD + "[H" + kFFFD + "b" + kFFFD + kFFFD,
       8},
      {"invalid UTF-8", "a\xff\xc3", 0, 8, "a" + kFFFD + kFFFD + "     ", 3},
      {"wide", "漢字x", 0, 8, "漢字x   ", 5},
      {"wide not split at the edge", "abcdefg漢", 0, 8, "abcdefg ", 7},
      {"combining mark joins", "e\xcc\x81z", 0, 8, "e\xcc\x81z      ", 2},
      {"left of the screen", "abcd", -2, 8, "cd      ", 2},
  };
  for (const auto& c : cases) {
    Screen s(8, 1);
    EXPECT_EQ(s.put(c.x, 0, c.text, Style{}, c.x_end), c.returned) << c.name;
    EXPECT_EQ(s.row_text(0), c.row) << c.name;
  }
}

TEST(Cells, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Screen s(6, 1);
  s.put(0, 0, "漢字", Style{});
  s.put(1, 0, "a", Style{});  // the second half of 漢
  EXPECT_EQ(s.row_text(0), " a字  ");
  s.put(2, 0, "b", Style{});  // the first half of 字
  EXPECT_EQ(s.row_text(0), " ab   ");
  s.put(0, 0, "x", Style{});
  s.fill(3, 0, 2, Style{});
  EXPECT_EQ(s.row_text(0), "xab   ");
  // Out of range rows and zero sizes are ignored.
  s.put(0, 5, "x", Style{});
  s.fill(0, -1, 3, Style{});
  Screen none(0, 0);
  none.put(0, 0, "x", Style{});
  EXPECT_EQ(diff_frames(nullptr, none), "\x1b[0m\x1b[2J");
}

TEST(Diff, OnlyChangedCellsAreWritten) {
  const Style red{Colour::Red, Colour::Default, false, false};
  Screen a(20, 5), b(20, 5);
  a.put(0, 0, "hello", Style{});
  b.put(0, 0, "hello", Style{});
  EXPECT_EQ(diff_frames(&a, b), "");

  b.put(3, 2, "X", red);
  EXPECT_EQ(diff_frames(&a, b), "\x1b[3;4H\x1b[0;31mX\x1b[0m");

  // Neighbouring changes share one cursor move; a style change resets first.
  Screen c = a;
  c.put(5, 0, "ab", Style{Colour::Black, Colour::Cyan, true, true});
  EXPECT_EQ(diff_frames(&a, c), "\x1b[1;6H\x1b[0;1;7;30;46mab\x1b[0m");
  // A plain change needs no style at all.
  Screen d = a;
  d.put(1, 0, "E", Style{});
  EXPECT_EQ(diff_frames(&a, d), "\x1b[1;2HE");
}

TEST(Diff, SizeChangeOrNoPreviousFrameRepaints) {
  Screen a(10, 2), b(12, 2);
  a.put(0, 0, "abc", Style{});
  b.put(0, 0, "abc", Style{});
  b.put(0, 1, "漢", Style{Colour::DarkGray, Colour::Default, false, false});
  const std::string full = "\x1b[0m\x1b[2J\x1b[1;1Habc\x1b[2;1H\x1b[0;90m漢\x1b[0m";
  EXPECT_EQ(diff_frames(&a, b), full);
  EXPECT_EQ(diff_frames(nullptr, b), full);
}

TEST(Diff, CursorIsMovedAgainAfterTheLastColumn) {
  Screen a(4, 2), b(4, 2);
  b.put(2, 0, "ab", Style{});
  b.put(0, 1, "c", Style{});
  EXPECT_EQ(diff_frames(&a, b), "\x1b[1;3Hab\x1b[2;1Hc");
}

}  // namespace
