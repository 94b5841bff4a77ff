/*
 * Holds the cells of one frame and turns frames into terminal bytes. put decodes UTF-8 with
 * next_code_point, makes each code point printable with visible, measures it with char_width and
 * stores it back as UTF-8 in the cell; fill and reverse change cells without adding text. A wide
 * character keeps its text in the first cell and an empty width-0 cell after it, and put and fill
 * keep that pair whole. diff_frames writes only the cells that differ from the previous frame.
 */
#include "tui/screen.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace korvo::tui {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Range {
  char32_t first, last;
};

// Combining marks and other zero-width characters that join the character
// before them.
constexpr std::array<Range, 9> kZeroWidth = {{
    {0x0300, 0x036F},
    {0x0483, 0x0489},
    {0x0591, 0x05BD},
    {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},
    {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},
}};

// East Asian wide and full-width ranges, and the emoji blocks terminals draw
// two cells wide.
constexpr std::array<Range, 14> kWide = {{
    {0x1100, 0x115F},
    {0x231A, 0x231B},
    {0x2E80, 0x303E},
    {0x3041, 0x33FF},
    {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},
    {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},
    {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},
    {0x1F300, 0x1FAFF},
    {0x20000, 0x3FFFD},
}};

template <std::size_t N>
bool in(const std::array<Range, N>& ranges, char32_t cp) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// Maps a colour to its SGR parameter. The basic colours count up from 30 (foreground) or 40
// (background), so Red as a background is 41. DarkGray uses the bright codes 90 and 100.
int sgr_colour(Colour c, bool background) {
  const int base = background ? 40 : 30;
  switch (c) {
    case Colour::Default:
      return background ? 49 : 39;
    case Colour::Black:
      return base + 0;
    case Colour::Red:
      return base + 1;
    case Colour::Green:
      return base + 2;
    case Colour::Yellow:
      return base + 3;
    case Colour::Blue:
      return base + 4;
    case Colour::Magenta:
      return base + 5;
    case Colour::Cyan:
      return base + 6;
    case Colour::White:
      return base + 7;
    case Colour::DarkGray:
      return background ? 100 : 90;
  }
  return base + 9;
}

// Every style change starts from a reset, so no attribute of the previous
// style can survive into the next.
void append_sgr(std::string& out, const Style& s) {
  out += "\x1b[0";
  if (s.bold) out += ";1";
  if (s.reverse) out += ";7";
  // Default colours add nothing, since the leading 0 has already restored them; bold Red on the
  // default background gives ESC[0;1;31m.
  if (s.fg != Colour::Default)
    fmt::format_to(std::back_inserter(out), ";{}", sgr_colour(s.fg, false));
  if (s.bg != Colour::Default)
    fmt::format_to(std::back_inserter(out), ";{}", sgr_colour(s.bg, true));
  out += 'm';
}

}  // namespace

// Below U+0300 every code point is one column, which spares the common case both range scans.
int char_width(char32_t cp) {
  if (cp < 0x300) return 1;
  if (in(kZeroWidth, cp)) return 0;
  return in(kWide, cp) ? 2 : 1;
}

// Needs pos < text.size(). Example: the bytes C3 A9 match the two-byte pattern, so cp starts at
// 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, and pos moves by 2.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // Each failure skips one byte only, so decoding resumes at the next byte.
  if (pos + static_cast<std::size_t>(len) > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (int i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + static_cast<std::size_t>(i));
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 gives 0, below the two-byte minimum of 0x80), values past
  // U+10FFFF, and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += static_cast<std::size_t>(len);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t visible(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return kReplacement;
  return cp;
}

Screen::Screen(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Screen::clear() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
}

void Screen::blank_cell(int x, int y, Style style) {
  cells_[index(x, y)] = Cell{" ", 1, style};
}

// Example: put(2, y, "ab", s) writes columns 2 and 3 and returns 4.
int Screen::put(int x, int y, std::string_view text, Style style, int x_end) {
  if (y < 0 || y >= height_) return x;
  const int limit = std::min(x_end, width_);
  int last = -1;  // the cell a combining mark joins
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = visible(next_code_point(text, pos));
    const int w = char_width(cp);
    if (w == 0) {
      // A mark with no cell drawn before it in this call is dropped.
      if (last >= 0) append_utf8(cells_[index(last, y)].text, cp);
      continue;
    }
    if (x < 0) {  // left of the screen: skip the columns
      x += w;
      continue;
    }
    // The first character that does not fit whole ends the drawing; nothing after it is drawn
    // either.
    if (x + w > limit) break;
    // Never leave half of a wide character behind.
    if (cells_[index(x, y)].width == 0 && x > 0)
      blank_cell(x - 1, y, cells_[index(x - 1, y)].style);
    // Blanks a second half whose first half is now overwritten. Example: with a wide character in
    // columns 4 and 5, a narrow one drawn at 5 blanks column 4, and one drawn at 4 blanks column
    // 5.
    const int after = x + w;
    if (after < width_ && cells_[index(after, y)].width == 0) {
      blank_cell(after, y, cells_[index(after, y)].style);
    }
    Cell& c = cells_[index(x, y)];
    c.text.clear();
    append_utf8(c.text, cp);
    c.width = static_cast<std::uint8_t>(w);
    c.style = style;
    if (w == 2) cells_[index(x + 1, y)] = Cell{"", 0, style};
    last = x;
    x += w;
  }
  return x;
}

void Screen::fill(int x, int y, int count, Style style) {
  if (y < 0 || y >= height_) return;
  const int from = std::max(x, 0), to = std::min(x + count, width_);
  if (from >= to) return;
  if (cells_[index(from, y)].width == 0 && from > 0)
    blank_cell(from - 1, y, cells_[index(from - 1, y)].style);
  if (to < width_ && cells_[index(to, y)].width == 0) blank_cell(to, y, cells_[index(to, y)].style);
  for (int i = from; i < to; ++i) blank_cell(i, y, style);
}

void Screen::reverse(int x, int y, int count) {
  if (y < 0 || y >= height_) return;
  const int from = std::max(x, 0), to = std::min(x + count, width_);
  for (int i = from; i < to; ++i) cells_[index(i, y)].style.reverse = true;
}

// The second cell of a wide character has empty text, so the character appears once.
std::string Screen::row_text(int y) const {
  std::string out;
  for (int x = 0; x < width_; ++x) out += at(x, y).text;
  return out;
}

std::string diff_frames(const Screen* prev, const Screen& next) {
  std::string out;
  const bool full =
      prev == nullptr || prev->width() != next.width() || prev->height() != next.height();
  // Resets the style and clears the screen, so the terminal matches a screen of default blank
  // cells, which is what the comparison below checks against.
  if (full) out += "\x1b[0m\x1b[2J";
  const Cell blank;
  Style current;  // the terminal's style: the default after every frame
  int cx = -1, cy = -1;
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& n = next.at(x, y);
      if (n.width == 0) continue;
      const Cell& p = full ? blank : prev->at(x, y);
      if (n == p) continue;
      // Moves the cursor (1-based) only when the last write did not leave it here. After writing
      // "a" at (3, 0), cx is 4, so a change at (4, 0) needs no move.
      if (cx != x || cy != y) fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
      if (n.style != current) {
        append_sgr(out, n.style);
        current = n.style;
      }
      out += n.text;
      cx = x + n.width;
      cy = y;
      // After the last column the terminal's cursor waits to wrap: its
      // position is not to be trusted.
      if (cx >= next.width()) cx = -1;
    }
  }
  // Ends in the default style, which current assumes when the next frame starts.
  if (current != Style{}) out += "\x1b[0m";
  return out;
}

}  // namespace korvo::tui
