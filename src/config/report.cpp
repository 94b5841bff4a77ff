#include "config/report.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvo::detail {

namespace {

// One line split into characters; starts[i] is the byte offset of character
// i, starts.back() the line's length. A byte that is not valid UTF-8 counts
// as one character.
struct Line {
  std::string_view bytes;
  std::u32string chars;
  std::vector<std::size_t> starts;

  std::string slice(std::size_t from, std::size_t to) const {
    return std::string(bytes.substr(starts[from], starts[to] - starts[from]));
  }
};

Line split_chars(std::string_view bytes) {
  Line line{bytes, {}, {}};
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 1;
    if (i + len > bytes.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) len = 1;
    }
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
  if (s.compare(i, 3, std::u32string(3, q)) == 0) {
    const std::size_t close = s.find(std::u32string(3, q), i + 3);
    return close == std::u32string::npos ? n : close + 3;
  }
  for (std::size_t j = i + 1; j < n; ++j) {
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

struct Mask {
  std::size_t start;
  std::size_t stop;
  std::string replacement;
};

bool is_bare_key_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'_' || c == U'-';
}

bool names_password(const std::u32string& key) {
  std::string lower;
  for (char32_t c : key)
    lower += c < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(c))) : '?';
  return lower.find("pass") != std::string::npos;
}

// The values given to keys whose name contains "pass", found lexically over
// the whole document so that it works on text that does not parse, multi-line
// strings included.
std::vector<Span> password_assignments(std::string_view text) {
  const std::u32string s = split_chars(text).chars;
  const std::size_t n = s.size();
  // Line and column of every character, for the spans.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pos(n + 1);
  {
    std::uint32_t line = 1, column = 1;
    for (std::size_t i = 0; i <= n; ++i) {
      pos[i] = {line, column};
      if (i < n && s[i] == U'\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
  }
  const auto span = [&](std::size_t from, std::size_t to) {
    return Span{pos[from].first, pos[from].second, pos[to].first, pos[to].second};
  };
  // The index just after the string starting at i; a single-line string ends
  // at the line's end at the latest, a multi-line one at the document's end.
  const auto string_stop = [&](std::size_t i) {
    const char32_t q = s[i];
    const bool multi = s.compare(i, 3, std::u32string(3, q)) == 0;
    for (std::size_t j = i + (multi ? 3 : 1); j < n; ++j) {
      if (q == U'"' && s[j] == U'\\') {
        ++j;
      } else if (multi && s.compare(j, 3, std::u32string(3, q)) == 0) {
        return j + 3;
      } else if (!multi && s[j] == q) {
        return j + 1;
      } else if (!multi && s[j] == U'\n') {
        return j;
      }
    }
    return n;
  };

  std::vector<Span> out;
  std::u32string key;  // the last key part met, while it may still be a key
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    if (c == U'#') {
      while (i < n && s[i] != U'\n') ++i;
    } else if (c == U'"' || c == U'\'') {
      const std::size_t end = string_stop(i);
      key = s.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
      i = end;
    } else if (is_bare_key_char(c)) {
      std::size_t j = i;
      while (j < n && is_bare_key_char(s[j])) ++j;
      key = s.substr(i, j - i);
      i = j;
    } else if (c == U'=' && names_password(key)) {
      std::size_t j = i + 1;
      while (j < n && (s[j] == U' ' || s[j] == U'\t')) ++j;
      std::size_t stop = j;
      if (j < n && (s[j] == U'"' || s[j] == U'\'')) {
        stop = string_stop(j);
      } else if (j < n && (s[j] == U'[' || s[j] == U'{')) {
        while (stop < n && s[stop] != U'\n') ++stop;
      } else {
        while (stop < n && s[stop] != U',' && s[stop] != U'}' && s[stop] != U']' &&
               s[stop] != U'#' && s[stop] != U'\n' && s[stop] != U'\r') {
          ++stop;
        }
        while (stop > j && (s[stop - 1] == U' ' || s[stop - 1] == U'\t')) --stop;
      }
      if (stop > j) out.push_back(span(j, stop));
      key.clear();
      i = std::max(stop, i + 1);
    } else {
      if (c != U'.' && c != U' ' && c != U'\t') key.clear();
      ++i;
    }
  }
  return out;
}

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

// Hides the character that a syntax message quotes ("..., saw 'x'").
std::string hide_seen(std::string_view message) {
  const std::size_t at = message.find("saw '");
  if (at == std::string_view::npos) return std::string(message);
  return std::string(message.substr(0, at)) + "saw '***'";
}

}  // namespace

std::string render_report(std::string_view text, Span where, std::string_view message,
                          const std::vector<Span>& masks, bool syntax) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // columns start after a BOM
  if (where.begin_line == 0) return std::string(message) + "\n";

  // The echoed line (empty when the position lies past the last line).
  std::string_view raw;
  {
    std::size_t pos = 0;
    bool found = true;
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
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    }
  }
  const Line line = split_chars(raw);
  const std::size_t n = line.chars.size();
  const std::uint32_t lnum = where.begin_line;

  // The span on this line: a table or array reaches its closing bracket, and
  // anything that goes on past this line reaches the line's end.
  std::size_t s = std::min<std::size_t>(where.begin_column > 0 ? where.begin_column - 1 : 0, n);
  std::size_t e = where.end_line == lnum && where.end_column > 0 ? where.end_column - 1 : n;
  if (!syntax && s < n && (line.chars[s] == U'[' || line.chars[s] == U'{')) {
    e = bracket_end(line.chars, s);
  }
  e = std::min(e, n);
  if (e <= s) e = s + 1;

  // Masked values on this line: those the caller knows, then those that
  // follow a password key, unless they overlap.
  std::vector<Span> all_masks = masks;
  for (const Span& m : password_assignments(text)) all_masks.push_back(m);
  std::vector<Mask> hidden;
  for (const Span& m : all_masks) {
    if (m.begin_line == 0 || lnum < m.begin_line || lnum > m.end_line) continue;
    const std::size_t from =
        m.begin_line == lnum ? std::min<std::size_t>(m.begin_column - 1, n) : 0;
    std::size_t to = m.end_line == lnum ? std::min<std::size_t>(m.end_column - 1, n) : n;
    if (from < n && (line.chars[from] == U'[' || line.chars[from] == U'{')) {
      to = bracket_end(line.chars, from);
    }
    if (to <= from) continue;
    std::string replacement = "***";
    if (m.begin_line == lnum && (line.chars[from] == U'"' || line.chars[from] == U'\'')) {
      const char q = static_cast<char>(line.chars[from]);
      replacement = std::string(1, q) + "***" + (m.end_line == lnum ? std::string(1, q) : "");
    }
    const bool overlaps = std::any_of(hidden.begin(), hidden.end(),
                                      [&](const Mask& h) { return from < h.stop && h.start < to; });
    if (!overlaps) hidden.push_back(Mask{from, to, replacement});
  }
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
  const std::size_t caret_to = std::max(map_end(hidden, e), caret_from + 1);

  const std::string number = std::to_string(lnum);
  const std::string gutter(number.size() + 1, ' ');
  std::string out =
      fmt::format("TOML parse error at line {}, column {}\n", lnum, where.begin_column);
  out += gutter + "|\n";
  out += number + " | " + shown + "\n";
  out += gutter + "|" + std::string(caret_from + 1, ' ') + std::string(caret_to - caret_from, '^') +
         "\n";
  out += syntax && !hidden.empty() ? hide_seen(message) : std::string(message);
  out += "\n";
  return out;
}

}  // namespace korvo::detail
