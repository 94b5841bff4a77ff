/*
 * Reads the alias CSV file into an AliasTable and answers read-only lookups on it. load_aliases
 * reads the whole file, finds the alias, item and folder columns from the header row, then for
 * each record walks the folder path one segment at a time, making missing folders under "@alias",
 * and adds the alias to the last folder. A node id is its parent's id, "/" and its own name, so an
 * id encodes the whole path, and one id can never name both a folder and an alias. A clashing row
 * is skipped with a warning.
 */
#include "nodemanager/alias.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/csv.h"
#include "config/config.h"
#include "log/logging.h"

namespace korvo {

namespace {

// Which known column a header cell names; None for any other header text.
enum class Column { Alias, Item, Folder, None };

// ASCII letters lower-cased, blanks, "-" and "_" dropped.
std::string normalise_header(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '-' || c == '_') continue;
    // Only ASCII letters change and other bytes pass through, so "Item_ID" becomes "itemid".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

Column header_column(std::string_view text) {
  const std::string n = normalise_header(text);
  if (n == "alias" || n == "name" || n == "shortname") return Column::Alias;
  if (n == "itemid" || n == "item" || n == "path" || n == "tag" || n == "daitemid") {
    return Column::Item;
  }
  if (n == "folder" || n == "dir" || n == "group") return Column::Folder;
  return Column::None;
}

// Only spaces and tabs are stripped, at both ends; other whitespace stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view field_at(const std::vector<std::string>& record, std::optional<std::size_t> i) {
  // A column that is absent, or lies past the end of a short record, reads as an empty field,
  // which callers treat as blank.
  if (!i || *i >= record.size()) return {};
  return trim(record[*i]);
}

// For example, parent "@alias" and name "Pumps" give "@alias/Pumps".
std::string child_id(std::string_view parent, std::string_view name) {
  std::string id;
  id.reserve(parent.size() + 1 + name.size());
  id.append(parent).push_back('/');
  id.append(name);
  return id;
}

// The whole file, or why it cannot be had.
Result<std::string> read_whole_file(std::string_view path) {
  const std::filesystem::path file = path_from_utf8(path);
  std::error_code ec;
  // Status is checked before opening so that a directory or other non-regular file gets its own
  // message.
  const auto status = std::filesystem::status(file, ec);
  if (ec) return Error(ec.message());
  if (std::filesystem::is_directory(status)) return Error("it is a directory");
  if (!std::filesystem::is_regular_file(status)) return Error("it is not a regular file");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(std::error_code(errno, std::generic_category()).message());
  std::string text;
  // The size comes from seeking to the end; gcount trims the text when fewer bytes arrive than
  // were reported.
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  if (size > 0) {
    text.resize(static_cast<std::size_t>(size));
    in.seekg(0, std::ios::beg);
    in.read(text.data(), size);
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return Error(std::error_code(errno, std::generic_category()).message());
  return text;
}

}  // namespace

AliasTable new_alias_table(std::string root_name) {
  AliasTable table;
  table.root_name = std::move(root_name);
  // load_aliases looks up folders by id without checking the result, so this root entry must
  // always exist.
  table.folders.emplace(std::string(kAliasRootId), AliasFolder{table.root_name, {}, {}, {}});
  return table;
}

Result<AliasTable> load_aliases(std::string_view path, std::string root_name) {
  auto text = read_whole_file(path);
  if (!text) return Error(fmt::format("cannot open aliases CSV {}: {}", path, text.error().text()));

  CsvReader reader(*text);
  std::vector<std::string> record;
  const auto read_error = [&] {
    return Error(fmt::format("aliases CSV {}: {}", path, reader.error()));
  };
  // An empty file yields an empty record and no error, and then fails the header check below.
  if (!reader.next(record) && !reader.error().empty()) return read_error();
  std::optional<std::size_t> alias_col, item_col, folder_col;
  for (std::size_t i = 0; i < record.size(); ++i) {
    switch (header_column(record[i])) {
      case Column::Alias:
        // Only the leftmost matching column counts; later columns with the same meaning are
        // ignored.
        if (!alias_col) alias_col = i;
        break;
      case Column::Item:
        if (!item_col) item_col = i;
        break;
      case Column::Folder:
        if (!folder_col) folder_col = i;
        break;
      case Column::None:
        break;
    }
  }
  if (!alias_col || !item_col) {
    return Error(fmt::format(
        "aliases CSV {} needs a header row with 'alias' and 'item_id' columns (optional 'folder')",
        path));
  }

  AliasTable table = new_alias_table(std::move(root_name));
  std::size_t loaded = 0, skipped = 0;
  const auto skip = [&](std::size_t row, std::string_view name, std::string_view folder) {
    KORVO_WARN(kAliasTarget, "aliases CSV row {}: {}; skipped", row,
               fmt::format("duplicate alias '{}' under '{}'", name, folder));
    ++skipped;
  };
  for (std::size_t number = 0;; ++number) {
    if (!reader.next(record)) {
      if (!reader.error().empty()) return read_error();
      break;
    }
    // The header is row 1, so the first data record is reported as row 2.
    const std::size_t row = number + 2;
    const std::string_view alias = field_at(record, alias_col);
    const std::string_view item = field_at(record, item_col);
    // Blank rows are passed over silently and are not counted as skipped.
    if (alias.empty() || item.empty()) continue;

    std::string current(kAliasRootId);
    bool clash = false;
    std::string_view rest = field_at(record, folder_col);
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view segment = trim(rest.substr(0, slash));
      // For example, the folder text "A / /B" gives the segments "A", an empty one that is
      // ignored, and "B", so the alias lands in "@alias/A/B".
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (segment.empty()) continue;
      std::string candidate = child_id(current, segment);
      // An existing folder is reused, so rows that share a path share its folders.
      if (!table.folders.contains(candidate)) {
        // A folder never takes the id of an alias.
        if (table.aliases.contains(candidate)) {
          // Folders already made for earlier segments of this row stay in the table even though
          // the row is skipped.
          skip(row, segment, current);
          clash = true;
          break;
        }
        table.folders.emplace(candidate, AliasFolder{std::string(segment), {}, {}, current});
        // Here `current` is always the root or a folder made or found above, so this find cannot
        // miss.
        table.folders.find(current)->second.child_folders.push_back(candidate);
      }
      current = std::move(candidate);
    }
    if (clash) continue;

    std::string id = child_id(current, alias);
    // The same alias in one folder is a duplicate; the same name in different folders is allowed.
    if (table.aliases.contains(id) || table.folders.contains(id)) {
      skip(row, alias, current);
      continue;
    }
    table.folders.find(current)->second.child_aliases.push_back(id);
    // `current` is moved only here, after its last use as the folder key.
    table.aliases.emplace(std::move(id),
                          AliasItem{std::string(alias), std::string(item), std::move(current)});
    ++loaded;
  }
  KORVO_INFO(kAliasTarget, "loaded {} aliases from {} ({} skipped)", loaded, path, skipped);
  return table;
}

const std::string* alias_folder_name(const AliasTable& table, std::string_view node_id) {
  const auto it = table.folders.find(node_id);
  return it == table.folders.end() ? nullptr : &it->second.name;
}

const AliasItem* find_alias(const AliasTable& table, std::string_view node_id) {
  const auto it = table.aliases.find(node_id);
  return it == table.aliases.end() ? nullptr : &it->second;
}

std::optional<std::string> alias_parent(const AliasTable& table, std::string_view node_id) {
  if (const auto it = table.folders.find(node_id); it != table.folders.end()) {
    return it->second.parent;
  }
  if (const auto* alias = find_alias(table, node_id)) return alias->parent;
  return std::nullopt;
}

// Children are looked up without checks: load_aliases records every listed id in its map at the
// same time it lists it.
std::vector<AliasChild> list_alias_children(const AliasTable& table, std::string_view folder_id) {
  std::vector<AliasChild> out;
  const auto it = table.folders.find(folder_id);
  if (it == table.folders.end()) return out;
  out.reserve(it->second.child_folders.size() + it->second.child_aliases.size());
  for (const auto& id : it->second.child_folders) {
    out.push_back({id, table.folders.find(id)->second.name, true});
  }
  for (const auto& id : it->second.child_aliases) {
    out.push_back({id, table.aliases.find(id)->second.alias_name, false});
  }
  return out;
}

std::vector<std::string> alias_item_ids(const AliasTable& table) {
  std::vector<std::string> ids;
  ids.reserve(table.aliases.size());
  // Several aliases may name the same item, hence the sort and the removal of repeats.
  for (const auto& [id, alias] : table.aliases) ids.push_back(alias.item_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace korvo
