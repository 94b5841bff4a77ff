/*
 * Parses records one at a time: each next call moves pos_ forward through text_ and counts line_
 * as line ends are passed. Quoted and plain fields both use take_plain for their unquoted text,
 * and every byte at or above 0x80 goes through take_utf8, so the first bad sequence stops reading.
 * The first failure is kept in error_, and after it next always returns false.
 */
#include "base/csv.h"

#include <fmt/format.h>

namespace korvo {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

void trim_right(std::string& s) {
  while (!s.empty() && is_blank(s.back())) s.pop_back();
}

}  // namespace

CsvReader::CsvReader(std::string_view text) : text_(text) {
  // Reading starts after the byte-order mark, so the mark never becomes part of the first field.
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

bool CsvReader::fail(std::size_t line, std::string_view what) {
  error_ = fmt::format("line {}: {}", line, what);
  return false;
}

bool CsvReader::take_utf8(std::string& out) {
  // Past the end of the text a byte reads as 0, which no range allows, so a sequence cut off by
  // the end fails instead of reading outside text_.
  const auto byte = [&](std::size_t i) -> unsigned {
    return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0u;
  };
  const unsigned lead = byte(0);
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return fail(line_, "invalid UTF-8");
  }
  // E.g. lead 0xE0 needs its second byte in 0xA0..0xBF, so 0xE0 0x80 0x80 fails.
  if (byte(1) < low || byte(1) > high) return fail(line_, "invalid UTF-8");
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return fail(line_, "invalid UTF-8");
  }
  out.append(text_.substr(pos_, length));
  pos_ += length;
  return true;
}

bool CsvReader::next(std::vector<std::string>& fields) {
  if (!error_.empty()) return false;
  // Empty lines are no records.
  while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) {
    // A CRLF pair counts as one line end.
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }
  if (pos_ >= text_.size()) return false;
  record_line_ = line_;
  fields.clear();

  const auto at_end_of_field = [&] {
    return pos_ >= text_.size() || text_[pos_] == ',' || text_[pos_] == '\r' || text_[pos_] == '\n';
  };
  // Appends up to the end of the field, checking the UTF-8.
  const auto take_plain = [&](std::string& out) {
    while (!at_end_of_field()) {
      const char c = text_[pos_];
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!take_utf8(out)) return false;
      } else {
        out.push_back(c);
        ++pos_;
      }
    }
    return true;
  };

  for (;;) {
    std::string field;
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '"') {
      // An unclosed quote is reported at the line where it opened, not at the end of the text.
      const std::size_t opened = line_;
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size()) {
          return fail(opened, "quoted field not closed before the end of the file");
        }
        const char c = text_[pos_];
        if (c == '"') {
          ++pos_;
          if (pos_ < text_.size() && text_[pos_] == '"') {
            field.push_back('"');
            ++pos_;
            continue;
          }
          break;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
          if (!take_utf8(field)) return false;
          continue;
        }
        field.push_back(c);
        ++pos_;
        // A line end inside quotes is text but still advances line_; CRLF counts once, at its LF.
        if (c == '\n' || (c == '\r' && (pos_ >= text_.size() || text_[pos_] != '\n'))) ++line_;
      }
      // Text after the closing quote is kept; blanks before the separator
      // are not.
      std::string after;
      if (!take_plain(after)) return false;
      trim_right(after);
      field += after;
    } else {
      if (!take_plain(field)) return false;
      trim_right(field);
    }
    fields.push_back(std::move(field));

    // Text that ends without a line end still closes the record.
    if (pos_ >= text_.size()) return true;
    const char c = text_[pos_++];
    // A comma at the end of the text still opens a field, so "a," gives {"a", ""}.
    if (c == ',') continue;
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    ++line_;
    return true;
  }
}

}  // namespace korvo
