/*
 * Decodes UTF-8 one code point at a time and uses that to trim Unicode white space, check that a
 * whole text is valid UTF-8, and phrase lists of expected names for reading messages. decode
 * rejects overlong forms, surrogates and values above U+10FFFF, so every caller sees such bytes as
 * invalid. trim_space stops its leading walk at them and keeps them in the result, while
 * valid_utf8 fails on them.
 */
#include <fmt/format.h>

#include "config/internal.h"

namespace korvo::detail {

namespace {

// Decodes the code point at text[i]; returns its length in bytes, 0 when the
// bytes there are not valid UTF-8.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  // Reads the byte at offset k from i as unsigned, so the bit tests below see 0x80–0xFF instead of
  // negative chars.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // The lead byte's high bits give the sequence length and its low bits start cp. For example 0xC3
  // 0xA9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least min 0x80 and so is
  // accepted.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so the loop never reads past the view.
  if (left < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong encodings: 0xC0 0x80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

}  // namespace korvo::detail

namespace korvo {

std::string_view trim_space(std::string_view text) {
  // Leading: walk forward code point by code point.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    const std::size_t n = detail::decode(text, start, cp);
    // Invalid bytes end the leading trim just as a printing character does.
    if (n == 0 || !detail::is_space(cp)) break;
    start += n;
  }
  // Trailing: find the last code point that is not white space.
  std::size_t end = start;
  for (std::size_t i = start; i < text.size();) {
    char32_t cp;
    std::size_t n = detail::decode(text, i, cp);
    // In the trailing pass an invalid byte counts as one character that is not white space, so it
    // stays inside the result and the walk still advances.
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    // end moves only past code points that are not white space. All-space text therefore leaves
    // end equal to start, which yields an empty view.
    if (!detail::is_space(cp)) end = i;
  }
  return text.substr(start, end - start);
}

}  // namespace korvo

namespace korvo::detail {

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string expected_list(const std::vector<std::string_view>& names) {
  // One or two names get their own wording; three or more get "one of" and commas. An empty vector
  // yields just "one of ".
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace korvo::detail
