/*
 * Builds the five-line error report. render_report finds the reported line in the text and
 * split_chars breaks it into code points, so that columns index characters; the span is then
 * clipped to that line. Masks come from two places, the caller's spans and password_assignments, a
 * lexical scan for values of keys containing "pass". They are merged without overlap, sorted and
 * substituted into the echoed line. map_start and map_end carry the caret from original characters
 * to the masked text, and hide_quoted blanks quoted characters in syntax messages once anything
 * was masked.
 */
#include "config_report.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvo::detail {

namespace {

// One line split into characters; starts[i] is the byte offset of character
// i, starts.back() the line's length. A byte that is not valid UTF-8 counts
// as one character.
struct Line {
  // A view into the caller's text, so a Line must not outlive that text.
  std::string_view bytes;
  std::u32string chars;
  std::vector<std::size_t> starts;

  // from and to are character indices; the extra final entry in starts lets to equal the character
  // count.
  std::string slice(std::size_t from, std::size_t to) const {
    return std::string(bytes.substr(starts[from], starts[to] - starts[from]));
  }
};

Line split_chars(std::string_view bytes) {
  Line line{bytes, {}, {}};
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // An invalid lead byte, including a stray continuation byte, is taken as a one-byte character.
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 1;
    // A truncated or broken sequence falls back to a single byte, which becomes a character
    // holding the byte's value.
    if (i + len > bytes.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) len = 1;
    }
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
    line.starts.push_back(i);
    line.chars.push_back(cp);
    i += len;
  }
  line.starts.push_back(bytes.size());
  return line;
}

// The index just after the string that starts at `i` (a quote), or the end of
// the line when it is not closed there.
std::size_t string_end(const std::u32string& s, std::size_t i) {
  const char32_t q = s[i];
  const std::size_t n = s.size();
  // Three equal quotes open a multi-line string that only the next triple closes; a line that does
  // not close it yields n.
  if (s.compare(i, 3, std::u32string(3, q)) == 0) {
    const std::size_t close = s.find(std::u32string(3, q), i + 3);
    return close == std::u32string::npos ? n : close + 3;
  }
  for (std::size_t j = i + 1; j < n; ++j) {
    // Only double-quoted strings have escapes: a backslash skips the next character, so \" does
    // not close the string. In single-quoted strings a backslash is literal.
    if (q == U'"' && s[j] == U'\\') {
      ++j;
    } else if (s[j] == q) {
      return j + 1;
    }
  }
  return n;
}

// The index just after the bracket that closes the one at `i`, or the end of
// the line.
std::size_t bracket_end(const std::u32string& s, std::size_t i) {
  // Strings are skipped whole so brackets inside them do not count, and a # ends the search as a
  // comment. For `[1, "]", 2]` at 0, depth becomes 1, the string is skipped, and the last ] brings
  // depth to 0 and returns 11.
  int depth = 0;
  for (std::size_t j = i; j < s.size();) {
    const char32_t c = s[j];
    if (c == U'"' || c == U'\'') {
      j = string_end(s, j);
      continue;
    }
    if (c == U'#') break;
    if (c == U'[' || c == U'{') ++depth;
    if ((c == U']' || c == U'}') && --depth == 0) return j + 1;
    ++j;
  }
  return s.size();
}

// Characters [start, stop) of the line are echoed as replacement.
struct Mask {
  std::size_t start;
  std::size_t stop;
  std::string replacement;
};

bool is_bare_key_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'_' || c == U'-';
}

// Non-ASCII characters become '?', so only ASCII letters can form "pass". Matching ignores case,
// so "Password" and "db_PASS" both match.
bool names_password(const std::u32string& key) {
  std::string lower;
  for (char32_t c : key)
    lower += c < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(c))) : '?';
  return lower.find("pass") != std::string::npos;
}

// The values that the line gives to keys whose name contains "pass", found
// lexically so that it works on lines that do not parse.
std::vector<Mask> password_assignments(const std::u32string& s) {
  std::vector<Mask> out;
  std::u32string key;  // the last key part met, when it may still be a key
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    if (c == U'#') break;
    if (c == U'"' || c == U'\'') {
      const std::size_t end = string_end(s, i);
      // A quoted key loses its quotes: for "pw" at i, end is i + 4 and the key is the two
      // characters between them.
      key = s.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
      i = end;
    } else if (is_bare_key_char(c)) {
      std::size_t j = i;
      while (j < n && is_bare_key_char(s[j])) ++j;
      key = s.substr(i, j - i);
      i = j;
    } else if (c == U'=') {
      std::size_t j = i + 1;
      while (j < n && (s[j] == U' ' || s[j] == U'\t')) ++j;
      // An = after a key that does not name a password, or at the end of the line, resets the key
      // and is stepped over.
      if (!names_password(key) || j >= n) {
        key.clear();
        ++i;
        continue;
      }
      std::size_t stop;
      std::string replacement = "***";
      // A quoted value keeps its quote marks around ***. The closing mark is shown only when the
      // string closes on this line, so the echo still shows whether it was closed.
      if (s[j] == U'"' || s[j] == U'\'') {
        stop = string_end(s, j);
        const char q = static_cast<char>(s[j]);
        const bool closed = stop - j >= 2 && s[stop - 1] == s[j];
        replacement = std::string(1, q) + "***" + (closed ? std::string(1, q) : "");
      } else if (s[j] == U'[' || s[j] == U'{') {
        stop = bracket_end(s, j);
      } else {
        // A bare value runs to a separator or comment, less trailing blanks: `pass = abc  # x`
        // masks just abc.
        stop = j;
        while (stop < n && s[stop] != U',' && s[stop] != U'}' && s[stop] != U']' &&
               s[stop] != U'#') {
          ++stop;
        }
        while (stop > j && (s[stop - 1] == U' ' || s[stop - 1] == U'\t')) --stop;
      }
      if (stop > j) out.push_back(Mask{j, stop, replacement});
      key.clear();
      // Scanning resumes after the value, so its contents are never read as keys.
      i = std::max(stop, i + 1);
    } else {
      // Dots and blanks keep the key, so in `db.pass = x` the last part "pass" is the one tested;
      // any other character means the word before it was not a key.
      if (c != U'.' && c != U' ' && c != U'\t') key.clear();
      ++i;
    }
  }
  return out;
}

// Expects hidden sorted and non-overlapping. A position at or after a mask's stop shifts by the
// length difference, and a position strictly inside a mask snaps to its start. For example a mask
// [4, 10) shown as "***" shifts later positions by 3 - 6 = -3, so 12 maps to 9.
std::size_t map_start(const std::vector<Mask>& masks, std::size_t p) {
  std::ptrdiff_t shift = 0;
  for (const Mask& m : masks) {
    if (p >= m.stop) {
      shift += static_cast<std::ptrdiff_t>(m.replacement.size()) -
               static_cast<std::ptrdiff_t>(m.stop - m.start);
    } else if (p > m.start) {
      return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m.start) + shift);
    }
  }
  return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + shift);
}

// Same walk as map_start, but a position inside a mask maps to the end of its replacement, so the
// caret covers the whole ***.
std::size_t map_end(const std::vector<Mask>& masks, std::size_t p) {
  std::ptrdiff_t shift = 0;
  for (const Mask& m : masks) {
    if (p >= m.stop) {
      shift += static_cast<std::ptrdiff_t>(m.replacement.size()) -
               static_cast<std::ptrdiff_t>(m.stop - m.start);
    } else if (p > m.start) {
      return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m.start) + shift) +
             m.replacement.size();
    }
  }
  return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + shift);
}

// Hides what a syntax message quotes of a masked line ("saw 'x'").
std::string hide_quoted(std::string_view message) {
  // Text between each pair of single quotes becomes ***, so "saw 'x' here" turns into "saw '***'
  // here". After an unmatched quote, the rest of the message is dropped.
  std::string out;
  bool inside = false;
  for (char c : message) {
    if (c == '\'') {
      out += c;
      if (!inside) out += "***";
      inside = !inside;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string render_report(std::string_view text, Span where, std::string_view message,
                          const std::vector<Span>& masks, bool syntax) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // columns start after a BOM
  // With no position, the report is only the message.
  if (where.begin_line == 0) return std::string(message) + "\n";

  // The echoed line (empty when the position lies past the last line).
  std::string_view raw;
  {
    std::size_t pos = 0;
    bool found = true;
    // Counts newlines to reach the start of begin_line; with too few lines, raw stays empty.
    for (std::uint32_t l = 1; l < where.begin_line; ++l) {
      const std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) {
        found = false;
        break;
      }
      pos = nl + 1;
    }
    if (found) {
      raw = text.substr(pos);
      raw = raw.substr(0, raw.find('\n'));
      // With CRLF line endings the \r is dropped, so it is neither echoed nor counted as a column.
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    }
  }
  const Line line = split_chars(raw);
  const std::size_t n = line.chars.size();
  const std::uint32_t lnum = where.begin_line;

  // The span on this line: a table or array reaches its closing bracket, and
  // anything that goes on past this line reaches the line's end.
  std::size_t s = std::min<std::size_t>(where.begin_column > 0 ? where.begin_column - 1 : 0, n);
  // The end column applies only when the span ends on this same line; otherwise the span runs to
  // the line's end.
  std::size_t e = where.end_line == lnum && where.end_column > 0 ? where.end_column - 1 : n;
  // Only reports that are not syntax errors are widened; a syntax error keeps the reader's own
  // span.
  if (!syntax && s < n && (line.chars[s] == U'[' || line.chars[s] == U'{')) {
    e = bracket_end(line.chars, s);
  }
  e = std::min(e, n);
  // The span is at least one character, so the caret line is never empty, even at the end of the
  // line where e becomes n + 1.
  if (e <= s) e = s + 1;

  // Masked values on this line.
  std::vector<Mask> hidden;
  for (const Span& m : masks) {
    // Skips masks without a position and masks that do not cover this line.
    if (m.begin_line == 0 || lnum < m.begin_line || lnum > m.end_line) continue;
    // A mask that began on an earlier line starts at 0 here; one that ends on a later line runs to
    // n.
    const std::size_t from =
        m.begin_line == lnum ? std::min<std::size_t>(m.begin_column - 1, n) : 0;
    std::size_t to = m.end_line == lnum ? std::min<std::size_t>(m.end_column - 1, n) : n;
    if (from < n && (line.chars[from] == U'[' || line.chars[from] == U'{')) {
      to = bracket_end(line.chars, from);
    }
    if (to <= from) continue;
    std::string replacement = "***";
    // The opening quote is kept only when the mask starts on this line, and the closing one only
    // when it also ends here.
    if (m.begin_line == lnum && (line.chars[from] == U'"' || line.chars[from] == U'\'')) {
      const char q = static_cast<char>(line.chars[from]);
      replacement = std::string(1, q) + "***" + (m.end_line == lnum ? std::string(1, q) : "");
    }
    hidden.push_back(Mask{from, to, replacement});
  }
  // Lexical masks are added only where they miss every caller mask, so hidden stays
  // non-overlapping, which the slicing loop and the map functions rely on.
  for (Mask& m : password_assignments(line.chars)) {
    const bool overlaps = std::any_of(hidden.begin(), hidden.end(), [&](const Mask& h) {
      return m.start < h.stop && h.start < m.stop;
    });
    if (!overlaps) hidden.push_back(std::move(m));
  }
  // Sorting by start lets the slicing below move left to right.
  std::sort(hidden.begin(), hidden.end(),
            [](const Mask& a, const Mask& b) { return a.start < b.start; });

  std::string shown;
  std::size_t at = 0;
  for (const Mask& m : hidden) {
    shown += line.slice(at, m.start) + m.replacement;
    at = m.stop;
  }
  shown += line.slice(at, n);
  const std::size_t caret_from = map_start(hidden, s);
  // The caret is at least one character wide.
  const std::size_t caret_to = std::max(map_end(hidden, e), caret_from + 1);

  const std::string number = std::to_string(lnum);
  // The gutter is the width of the line number plus one, so every bar sits under the one in "12 |
  // ".
  const std::string gutter(number.size() + 1, ' ');
  std::string out =
      fmt::format("TOML parse error at line {}, column {}\n", lnum, where.begin_column);
  out += gutter + "|\n";
  out += number + " | " + shown + "\n";
  // The extra space lines the caret up with the space that follows the bar on the echoed line.
  out += gutter + "|" + std::string(caret_from + 1, ' ') + std::string(caret_to - caret_from, '^') +
         "\n";
  // A syntax message may quote a character of the masked line, so it is hidden once anything on
  // the line was masked.
  out += syntax && !hidden.empty() ? hide_quoted(message) : std::string(message);
  out += "\n";
  return out;
}

}  // namespace korvo::detail
