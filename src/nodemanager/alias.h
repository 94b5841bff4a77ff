#pragma once

// Aliases: short, stable names for DA items in a folder tree of the bridge's
// own under "@alias", read once at the bridge start from the alias CSV file
// and never changed afterwards (so it is read without a lock).
//
// The file: a header row naming the alias, item and optional folder columns
// (matched after lower-casing ASCII letters and dropping blanks, "-" and
// "_": alias = "alias" | "name" | "shortname", item = "itemid" | "item" |
// "path" | "tag" | "daitemid", folder = "folder" | "dir" | "group"; the
// leftmost match counts), then one alias per record. The folder path is split
// at "/"; blank segments are ignored.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace korvo {

inline constexpr std::string_view kAliasRootId = "@alias";
inline constexpr std::string_view kAliasTarget = "korvo::ua::alias";

struct AliasFolder {
  std::string name;  // display name: the table's root name for "@alias", else its segment
  std::vector<std::string> child_folders;  // node ids, in the order they were made
  std::vector<std::string> child_aliases;  // node ids, in the order of their rows
  std::optional<std::string> parent;       // absent for "@alias"
};

struct AliasItem {
  std::string alias_name;
  std::string item_id;  // the DA item id it stands for
  std::string parent;   // the folder's node id
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct AliasTable {
  std::string root_name;
  TextMap<AliasFolder> folders;  // by node id, "@alias" included
  TextMap<AliasItem> aliases;    // by node id
};

// One child of an alias folder.
struct AliasChild {
  std::string node_id;
  std::string display_name;
  bool is_folder = false;

  friend bool operator==(const AliasChild&, const AliasChild&) = default;
};

// A table with only the empty root folder "@alias".
AliasTable new_alias_table(std::string root_name);

// Loads the alias CSV file at `path` (UTF-8 text). Rows with a blank alias or
// item are passed over; a row whose alias id exists already (as an alias or a
// folder) is skipped with a warning. Fails when the file cannot be opened or
// read, lacks the header row, or is not valid CSV text.
Result<AliasTable> load_aliases(std::string_view path, std::string root_name);

// The display name of a folder; null when `node_id` is no folder.
const std::string* alias_folder_name(const AliasTable& table, std::string_view node_id);
// The alias of that id; null when there is none.
const AliasItem* find_alias(const AliasTable& table, std::string_view node_id);
// The parent folder of a folder or an alias; nothing for "@alias" and
// unknown ids.
std::optional<std::string> alias_parent(const AliasTable& table, std::string_view node_id);
// The sub-folders, then the aliases of a folder; empty for other ids.
std::vector<AliasChild> list_alias_children(const AliasTable& table, std::string_view folder_id);
// The DA item ids of all aliases, sorted by bytes, without repeats.
std::vector<std::string> alias_item_ids(const AliasTable& table);

}  // namespace korvo
