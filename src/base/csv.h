#pragma once

// A reader of comma-separated text, for files people write by hand or with a
// spreadsheet program: comma separator; fields may be enclosed in double
// quotes, inside which a quote is written twice and commas and line ends are
// text; a record ends at LF, CR or CRLF (or at the end of the text); a UTF-8
// byte-order mark at the start is skipped; empty lines are no records; spaces
// and tabs around a field and around its quotes are dropped. A quote inside an
// unquoted field, and text after a closing quote, are kept as text. The text
// must be UTF-8, and a quoted field must be closed before the end.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

class CsvReader {
 public:
  // Reads `text`, which must outlive the reader.
  explicit CsvReader(std::string_view text);

  // Reads the next record into `fields` (replacing their content). False at
  // the end of the text and after an error (see `error`).
  bool next(std::vector<std::string>& fields);

  // Why reading stopped early ("line 3: invalid UTF-8"); empty otherwise.
  const std::string& error() const { return error_; }
  // The line (1-based) on which the last record read began.
  std::size_t record_line() const { return record_line_; }

 private:
  bool fail(std::size_t line, std::string_view what);
  // Checks the UTF-8 sequence starting at pos_; advances past it.
  bool take_utf8(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
  std::string error_;
};

}  // namespace korvo
