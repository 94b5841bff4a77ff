#pragma once

// The terminal browser's frame: a grid of cells (one character, its width and
// its style each), drawn into by the screen code and turned into the ANSI/VT
// bytes that bring the terminal from the previous frame to this one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::tui {

enum class Colour : std::uint8_t {
  Default,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  White,
  DarkGray,
};

struct Style {
  Colour fg = Colour::Default;
  Colour bg = Colour::Default;
  bool bold = false;
  bool reverse = false;

  friend bool operator==(const Style&, const Style&) = default;
};

struct Cell {
  // The character as UTF-8 (with any combining marks); empty for the second
  // cell of a wide character.
  std::string text = " ";
  std::uint8_t width = 1;  // 1, 2, or 0 for the second half of a wide character
  Style style;

  friend bool operator==(const Cell&, const Cell&) = default;
};

// The columns a code point takes on a terminal: 0 for combining marks, 2 for
// East Asian wide and emoji characters, else 1.
int char_width(char32_t cp);

// Decodes the next code point of `text` at `pos` and advances `pos`; an
// invalid or cut sequence yields U+FFFD and skips one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// The code point as it may appear on the screen: C0 and C1 controls and DEL
// (which a terminal would act on) become U+FFFD.
char32_t visible(char32_t cp);

class Screen {
 public:
  Screen() = default;
  Screen(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // Blank cells in the default style.
  void clear();
  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }

  // Draws UTF-8 text from (x, y) up to, not including, column `x_end` (also
  // clipped to the screen) and returns the column after the last cell
  // written. Controls are drawn as U+FFFD; a wide character that does not
  // fit whole is not drawn.
  int put(int x, int y, std::string_view text, Style style, int x_end);
  int put(int x, int y, std::string_view text, Style style) {
    return put(x, y, text, style, width_);
  }
  // Blanks `count` cells from (x, y) in the style (clipped).
  void fill(int x, int y, int count, Style style);
  // Turns reverse video on for `count` cells from (x, y) (clipped).
  void reverse(int x, int y, int count);

  // The text of one row, wide characters once (for tests and checks).
  std::string row_text(int y) const;

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }
  void blank_cell(int x, int y, Style style);

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// The bytes that turn a terminal showing `prev` into `next`. Only cells that
// differ are written; when `prev` is null or has another size the screen is
// cleared and repainted whole. The output ends with the default style.
std::string diff_frames(const Screen* prev, const Screen& next);

}  // namespace korvo::tui
