#pragma once

// The positioned report of a configuration reading error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::detail {

// A stretch of the document: 1-based lines and columns (columns count
// characters), end exclusive. Line 0 means no position is known.
struct Span {
  std::uint32_t begin_line = 0;
  std::uint32_t begin_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

// Five lines: the position, the echoed source line with a caret line under
// the span, and the message. Values that may be passwords are masked in the
// echoed line: the `masks` spans, and on any line the value given to a key
// whose name contains "pass". `syntax` marks the reader's own errors, whose
// messages may quote a character of the line.
std::string render_report(std::string_view text, Span where, std::string_view message,
                          const std::vector<Span>& masks, bool syntax);

}  // namespace korvo::detail
