#pragma once

// The terminal browser's state and what fills and shows it: browsing the
// folder named by the branch path, adding its leaves to the browser's DA
// group, refreshing their values by device reads in time-bounded passes, and
// drawing one frame into a cell buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "da/source.h"
#include "tui/screen.h"

namespace korvo::tui {

inline constexpr std::string_view kLogTarget = "korvo::tui";
// Folders with more leaves than this are read leaf by leaf on selection.
inline constexpr std::size_t kAutoReadLimit = 300;
// Item handles per device read call.
inline constexpr std::size_t kReadChunk = 10;
// A refresh pass stops once it has taken this long.
inline constexpr std::chrono::milliseconds kRefreshBudget{1500};

enum class EntryKind : std::uint8_t { Up, Branch, Leaf };

struct BrowseEntry {
  EntryKind kind = EntryKind::Leaf;
  std::string name;     // the browse name; empty for Up
  std::string item_id;  // as the browse gave it; empty for Up

  friend bool operator==(const BrowseEntry&, const BrowseEntry&) = default;
};

// The display texts of one read.
struct ValueRow {
  std::string value_label;
  std::string quality_label;
  std::string time_label;
  bool bad = false;

  friend bool operator==(const ValueRow&, const ValueRow&) = default;
};

struct ListState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;  // the first row shown
};

struct ItemInfo {
  std::uint32_t access_rights = 0;
  VarType canonical_type = 0;

  friend bool operator==(const ItemInfo&, const ItemInfo&) = default;
};

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
MonoClock steady_clock_now();

struct BrowseApp {
  BrowseApp(std::unique_ptr<DaSource> source, MonoClock clock);

  std::unique_ptr<DaSource> source;  // connected; owns the group
  MonoClock clock;                   // for the refresh budget and period
  ListState list_state;
  std::string server_text;
  std::vector<std::string> branch_path;
  std::vector<BrowseEntry> entries;
  // Leaves that are items of the group: (entry index, server handle), in
  // the order they were added.
  std::vector<std::pair<std::size_t, DaServerHandle>> registered;
  std::string status;
  std::filesystem::path aliases_path;
  std::optional<std::string> alias_input;  // present while the alias prompt is open
  std::map<std::size_t, ItemInfo> item_info;
  std::map<std::size_t, ValueRow> values;
  std::size_t next_read = 0;
  GroupHandle group = 0;
  bool too_many = false;
};

// Browses the folder of branch_path and rebuilds everything that hangs on it
// (rows, registered items, values), then reads the values.
void browse_current(BrowseApp& app);
// One level up; nothing at the root.
void go_up(BrowseApp& app);
// One refresh pass over the registered leaves, in chunks, within the budget,
// continuing where the last pass stopped; else the selected leaf alone.
void read_visible_values(BrowseApp& app);
// Reads the selected leaf, adding it to the group first when needed.
void read_selected(BrowseApp& app);

struct AliasTarget {
  std::string item_id;
  std::string name;

  friend bool operator==(const AliasTarget&, const AliasTarget&) = default;
};
// The selected branch or leaf; nothing for "..", no selection or a stale one.
std::optional<AliasTarget> alias_target(const BrowseApp& app);

ValueRow value_row(const DaResult<DaItemState>& read);

// "RW", "R", "W" or "-".
std::string access_text(std::uint32_t rights);

// A branch path as the logs write it: ["A", "B"], [] at the root.
std::string path_list(const std::vector<std::string>& path);

struct Span {
  std::string text;
  Style style;

  friend bool operator==(const Span&, const Span&) = default;
};
using Line = std::vector<Span>;

Line list_row(const BrowseApp& app, std::size_t index, const BrowseEntry& entry);

// Draws the whole frame; moves only the list offset, to keep the selection
// in view.
void render_browser(BrowseApp& app, Screen& screen);

// The styles of the screen's parts.
namespace styles {
inline constexpr Style kHeader{Colour::Black, Colour::Cyan, false, false};
inline constexpr Style kUp{Colour::Yellow, Colour::Default, true, false};
inline constexpr Style kBranch{Colour::Cyan, Colour::Default, true, false};
inline constexpr Style kGood{Colour::Green, Colour::Default, false, false};
inline constexpr Style kBad{Colour::Red, Colour::Default, false, false};
inline constexpr Style kDim{Colour::DarkGray, Colour::Default, false, false};
inline constexpr Style kPrompt{Colour::Black, Colour::Yellow, false, false};
}  // namespace styles

inline constexpr std::string_view kKeyHelp =
    "  ↑↓ move   →/Enter open   ←/Bksp up   a alias   r refresh   q quit";

}  // namespace korvo::tui
