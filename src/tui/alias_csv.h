#pragma once

// What the terminal browser writes to the alias CSV file: the split of a
// typed "folder/name" text and the append of one row (with the header when
// the file holds no record yet).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvo::tui {

struct AliasName {
  std::string folder;  // may itself hold "/" (nested folders)
  std::string name;

  friend bool operator==(const AliasName&, const AliasName&) = default;
};

// Splits at the last "/"; both parts trimmed of Unicode white space.
AliasName split_alias_text(std::string_view typed);

// One CSV field: quoted (inner quotes doubled) only when it holds a comma, a
// double quote, CR or LF.
std::string csv_field(std::string_view text);

struct AppendFailure {
  bool opening = false;  // the file could not be opened (else: writing failed)
  std::string text;      // the system's error text
};

// Appends the row (alias, item id, folder) to the file, created when missing
// (its directory is not), with the header row first when the file holds no
// record: it is new, empty, or only line breaks (after a byte order mark). A
// file whose last byte ends no line gets a line feed first, so the
// row never joins the last record.
std::optional<AppendFailure> append_alias_row(const std::filesystem::path& path,
                                              std::string_view alias, std::string_view item_id,
                                              std::string_view folder);

}  // namespace korvo::tui
