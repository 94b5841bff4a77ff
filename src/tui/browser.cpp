/*
 * Holds the terminal browser's logic and frame drawing. browse_current rebuilds the entry list
 * from one browse of branch_path. It also drops the previous folder's group items and adds the new
 * leaves, unless there are more than kAutoReadLimit of them. It records the entry index of each
 * server handle in registered, and item_info and values are keyed by entry index as well.
 * read_visible_values and read_selected then fill values by device reads. render_browser reads
 * this state to draw the header, list, details box and status line, and writes nothing back except
 * list_state.offset.
 */
#include "tui/browser.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "da/texts.h"
#include "log/logging.h"

namespace korvo::tui {

namespace {

// A read counts as good only when both bits of this mask are set in its quality; any other
// combination makes value_row mark the row bad.
constexpr std::uint16_t kGoodBits = 0xC0;

// The selection as an index into entries, or nothing when none is selected or it points past a
// list that has since shrunk; callers index entries with the result without checking it again.
std::optional<std::size_t> selected_index(const BrowseApp& app) {
  const auto& sel = app.list_state.selected;
  if (!sel || *sel >= app.entries.size()) return std::nullopt;
  return sel;
}

}  // namespace

// A MonoClock that reads std::chrono::steady_clock; BrowseApp takes its clock as a function, so
// any other MonoClock can be passed in its place.
MonoClock steady_clock_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

BrowseApp::BrowseApp(std::unique_ptr<DaSource> s, MonoClock c)
    : source(std::move(s)), clock(std::move(c)) {}

std::string path_list(const std::vector<std::string>& path) {
  return fmt::format("{}", path);
}

std::string access_text(std::uint32_t rights) {
  const bool r = (rights & kAccessReadable) != 0, w = (rights & kAccessWritable) != 0;
  return r && w ? "RW" : r ? "R" : w ? "W" : "-";
}

// A failed read shows "<error>", puts the error text in the quality column and is marked bad. A
// successful one is bad unless all bits of kGoodBits are set: quality 0xD8 & 0xC0 is 0xC0, so it
// is good, while 0x40 & 0xC0 is 0x40, so it is bad.
ValueRow value_row(const DaResult<DaItemState>& read) {
  if (!read.ok()) return ValueRow{"<error>", read.error().message(), "", true};
  const DaItemState& s = *read;
  return ValueRow{value_text(s.value), quality_text(s.quality), s.timestamp.to_string(),
                  (s.quality & kGoodBits) != kGoodBits};
}

void browse_current(BrowseApp& app) {
  DaSource& source = *app.source;
  // The previous folder's items leave the group first, because registered holds entry indices that
  // the rebuilt list will reuse for other leaves.
  if (!app.registered.empty()) {
    std::vector<DaServerHandle> handles;
    handles.reserve(app.registered.size());
    for (const auto& r : app.registered) handles.push_back(r.second);
    (void)source.remove_items(app.group, handles);  // a failure changes nothing here
    app.registered.clear();
  }
  // item_info and values are keyed by entry index too, so they are emptied together with
  // registered before entries changes.
  app.item_info.clear();
  app.values.clear();
  app.too_many = false;

  // When the browse fails, listing stays empty, so the list holds only ".." (or nothing at the
  // root) and the status shows the error.
  DaBrowseResult listing;
  if (auto browsed = source.browse_path(app.branch_path); browsed.ok()) {
    listing = std::move(browsed).value();
    KORVO_INFO(kLogTarget, "browsed {}: {} branches, {} leaves", path_list(app.branch_path),
               listing.branches.size(), listing.leaves.size());
    app.status =
        fmt::format("{} branches, {} leaves", listing.branches.size(), listing.leaves.size());
  } else {
    const auto text = browsed.error().message();
    KORVO_ERROR(kLogTarget, "browse {} failed: {}", path_list(app.branch_path), text);
    app.status = fmt::format("browse failed: {}", text);
  }

  app.entries.clear();
  if (!app.branch_path.empty()) app.entries.push_back(BrowseEntry{EntryKind::Up, "", ""});
  for (auto& b : listing.branches) {
    app.entries.push_back(BrowseEntry{EntryKind::Branch, std::move(b.name), std::move(b.item_id)});
  }
  // Leaves start at this index. With a non-root path, two branches and three leaves, ".." is entry
  // 0, the branches are 1 and 2, and leaf i is entry 3 + i. That is how add_items results are
  // mapped back by position.
  const std::size_t first_leaf = app.entries.size();
  std::vector<std::string> ids;
  ids.reserve(listing.leaves.size());
  for (auto& l : listing.leaves) {
    ids.push_back(l.item_id);
    app.entries.push_back(BrowseEntry{EntryKind::Leaf, std::move(l.name), std::move(l.item_id)});
  }

  // Above kAutoReadLimit no leaf is added here; read_selected adds them one at a time as they are
  // selected. A folder of exactly 300 leaves is still added whole.
  if (ids.size() > kAutoReadLimit) {
    app.too_many = true;
    app.status =
        fmt::format("{} leaves (too many to auto-read; showing selected only)", ids.size());
  } else if (!ids.empty()) {
    auto added = source.add_items(app.group, ids, false);
    if (!added.ok()) {
      const auto text = added.error().message();
      KORVO_ERROR(kLogTarget, "add_items failed: {}", text);
      app.status = fmt::format("add_items failed: {}", text);
    } else {
      // Results are matched to ids by position; if the server returns fewer results, the leaves
      // past them stay unregistered and get no value row.
      const std::size_t n = std::min(added->size(), ids.size());
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t index = first_leaf + i;
        const auto& r = (*added)[i];
        if (r.ok()) {
          app.registered.emplace_back(index, r->server_handle);
          app.item_info[index] = ItemInfo{r->access_rights, r->canonical_type};
        } else {
          // A rejected leaf gets a bad value row at once, so the list shows the rejection instead
          // of the pending mark.
          app.values[index] = ValueRow{"<rejected>", r.error().message(), "", true};
        }
      }
    }
  }

  // The selection returns to the first row and the pass restarts at registered[0], because the old
  // indices and next_read referred to the previous folder.
  if (app.entries.empty()) {
    app.list_state.selected.reset();
  } else {
    app.list_state.selected = 0;
  }
  app.list_state.offset = 0;
  app.next_read = 0;
  read_visible_values(app);
}

void go_up(BrowseApp& app) {
  if (app.branch_path.empty()) return;
  // The popped name is only logged; browse_current then lists the parent.
  const std::string left = std::move(app.branch_path.back());
  app.branch_path.pop_back();
  KORVO_INFO(kLogTarget, "up from {}", left);
  browse_current(app);
}

// A failed read stops the pass with the status set, leaving next_read at the failed chunk so the
// next pass retries it.
void read_visible_values(BrowseApp& app) {
  if (app.too_many || app.registered.empty()) {
    read_selected(app);
    return;
  }
  const auto start = app.clock();
  const std::size_t n = app.registered.size();
  std::size_t done = 0;
  std::vector<DaServerHandle> handles;
  while (done < n) {
    // With n = 25 and next_read = 20, this pass reads 20..24 and wraps next_read to 0, then reads
    // 0..9 and 10..19. done reaches 25 and next_read ends at 20 again.
    const std::size_t c = app.next_read % n;
    const std::size_t end = std::min(n, c + kReadChunk);
    handles.clear();
    for (std::size_t i = c; i < end; ++i) handles.push_back(app.registered[i].second);
    auto read = app.source->read_device(app.group, handles);
    if (!read.ok()) {
      const auto text = read.error().message();
      KORVO_WARN(kLogTarget, "read failed: {}", text);
      app.status = fmt::format("read failed: {}", text);
      return;
    }
    // Only as many results as both the server returned and the chunk asked for are stored; a short
    // reply leaves the rest of the chunk with their earlier rows.
    const std::size_t got = std::min(read->size(), end - c);
    for (std::size_t j = 0; j < got; ++j) {
      app.values[app.registered[c + j].first] = value_row((*read)[j]);
    }
    done += end - c;
    // The budget is checked only after a whole chunk, so one slow call can run past
    // kRefreshBudget; the next pass resumes at next_read.
    app.next_read = c + kReadChunk < n ? c + kReadChunk : 0;
    const auto elapsed = app.clock() - start;
    if (done < n && elapsed >= kRefreshBudget) {
      app.status = fmt::format(
          "slow server: {} of {} values read in {} ms; the rest follow on the next refresh", done,
          n, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      return;
    }
  }
}

void read_selected(BrowseApp& app) {
  const auto sel = selected_index(app);
  // Only a leaf is read; "..", a branch or a stale selection do nothing.
  if (!sel || app.entries[*sel].kind != EntryKind::Leaf) return;
  const std::size_t index = *sel;
  std::optional<DaServerHandle> handle;
  // A leaf already in the group is found by its entry index; otherwise it is added alone, which is
  // how leaves of a too_many folder get their handles.
  for (const auto& [i, h] : app.registered) {
    if (i == index) {
      handle = h;
      break;
    }
  }
  if (!handle) {
    const std::vector<std::string> id = {app.entries[index].item_id};
    auto added = app.source->add_items(app.group, id, false);
    if (!added.ok()) {
      KORVO_WARN(kLogTarget, "add selected failed: {}", added.error().message());
      return;
    }
    // An empty or rejected result leaves the leaf unregistered and without a value row, so
    // selecting it again tries the add again.
    if (added->empty() || !(*added)[0].ok()) return;
    const DaItemInfo& info = *(*added)[0];
    app.registered.emplace_back(index, info.server_handle);
    app.item_info[index] = ItemInfo{info.access_rights, info.canonical_type};
    handle = info.server_handle;
  }
  const std::vector<DaServerHandle> one = {*handle};
  auto read = app.source->read_device(app.group, one);
  // A failed read keeps any earlier value row in place.
  if (read.ok() && !read->empty()) app.values[index] = value_row((*read)[0]);
}

std::optional<AliasTarget> alias_target(const BrowseApp& app) {
  const auto sel = selected_index(app);
  if (!sel) return std::nullopt;
  const BrowseEntry& e = app.entries[*sel];
  if (e.kind == EntryKind::Up) return std::nullopt;
  return AliasTarget{e.item_id, e.name};
}

// ".." and branches are a single styled span. A leaf is "name = " followed by its value, or by a
// green "…" while it has no value row. The quality is appended dimmed only when it is non-empty
// and not exactly "Good".
Line list_row(const BrowseApp& app, std::size_t index, const BrowseEntry& entry) {
  switch (entry.kind) {
    case EntryKind::Up:
      return {{"..", styles::kUp}};
    case EntryKind::Branch:
      return {{entry.name + "/", styles::kBranch}};
    case EntryKind::Leaf:
      break;
  }
  Line line{{entry.name + " = ", Style{}}};
  const auto it = app.values.find(index);
  if (it == app.values.end()) {
    line.push_back({"…", styles::kGood});
    return line;
  }
  const ValueRow& v = it->second;
  line.push_back({v.value_label, v.bad ? styles::kBad : styles::kGood});
  if (!v.quality_label.empty() && v.quality_label != "Good") {
    line.push_back({fmt::format("  [{}]", v.quality_label), styles::kDim});
  }
  return line;
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Each span starts where the previous one ended, because put returns the next column; every span
// gets the same x_end.
int put_line(Screen& s, int x, int y, const Line& line, int x_end) {
  for (const auto& span : line) x = s.put(x, y, span.text, span.style, x_end);
  return x;
}

// A box with single-line borders and a title in the top border; returns the
// area inside.
Rect draw_box(Screen& s, Rect r, std::string_view title) {
  // Below 2 by 2 there is no room for both borders, so nothing is drawn and the inside area is
  // empty.
  if (r.w < 2 || r.h < 2) return Rect{r.x, r.y, 0, 0};
  const int right = r.x + r.w - 1, bottom = r.y + r.h - 1;
  for (int x = r.x + 1; x < right; ++x) {
    s.put(x, r.y, "─", Style{});
    s.put(x, bottom, "─", Style{});
  }
  for (int y = r.y + 1; y < bottom; ++y) {
    s.put(r.x, y, "│", Style{});
    s.put(right, y, "│", Style{});
  }
  s.put(r.x, r.y, "┌", Style{});
  s.put(right, r.y, "┐", Style{});
  s.put(r.x, bottom, "└", Style{});
  s.put(right, bottom, "┘", Style{});
  // The title goes after the corners, starting one cell right of the top-left corner, with the
  // right corner's column given as its end.
  s.put(r.x + 1, r.y, title, Style{}, right);
  return Rect{r.x + 1, r.y + 1, r.w - 2, r.h - 2};
}

// Wraps at spaces where it can (keeping them, so lines are not trimmed),
// else inside a word.
std::vector<std::string> wrap(std::string_view text, int width) {
  std::vector<std::string> lines;
  if (width <= 0) return lines;
  struct Glyph {
    std::string utf8;
    int w;
  };
  std::vector<Glyph> glyphs;
  for (std::size_t pos = 0; pos < text.size();) {
    // Each code point becomes a glyph of its display width, capped at width so a wide character
    // still fits a narrow box. Zero-width code points join the glyph before them, and a leading
    // one is dropped.
    const char32_t cp = visible(next_code_point(text, pos));
    Glyph g{{}, std::min(char_width(cp), width)};
    append_utf8(g.utf8, cp);
    if (g.w == 0 && !glyphs.empty()) {
      glyphs.back().utf8 += g.utf8;
    } else if (g.w > 0) {
      glyphs.push_back(std::move(g));
    }
  }
  std::size_t start = 0;
  while (start < glyphs.size()) {
    int used = 0;
    std::size_t end = start, last_space = std::string::npos;
    // Glyphs are taken while they fit. If the line was cut and a space lies after its first glyph,
    // it ends just after the last such space. Example: "ab cd" at width 4 takes "ab c", then backs
    // off to "ab ", leaving "cd" for the next line.
    while (end < glyphs.size() && used + glyphs[end].w <= width) {
      if (glyphs[end].utf8 == " ") last_space = end;
      used += glyphs[end].w;
      ++end;
    }
    if (end < glyphs.size() && last_space != std::string::npos && last_space > start) {
      end = last_space + 1;
    }
    std::string line;
    for (std::size_t i = start; i < end; ++i) line += glyphs[i].utf8;
    lines.push_back(std::move(line));
    start = end;
  }
  return lines;
}

std::vector<std::string> details(const BrowseApp& app) {
  const auto sel = selected_index(app);
  if (!sel) return {};
  const BrowseEntry& e = app.entries[*sel];
  switch (e.kind) {
    case EntryKind::Up:
      return {"Go up one level"};
    case EntryKind::Branch:
      return {fmt::format("Branch: {}", e.name), fmt::format("Item ID: {}", e.item_id)};
    case EntryKind::Leaf:
      break;
  }
  // "?" stays as the type while the leaf has no item info, such as a leaf not yet added or one the
  // server rejected.
  std::string type = "?";
  if (auto it = app.item_info.find(*sel); it != app.item_info.end()) {
    type = fmt::format("{} ({})", vartype_name(it->second.canonical_type),
                       access_text(it->second.access_rights));
  }
  std::vector<std::string> out = {fmt::format("{}   type: {}", e.name, type),
                                  fmt::format("Item ID: {}", e.item_id)};
  if (auto it = app.values.find(*sel); it != app.values.end()) {
    out.push_back(fmt::format("Value: {}   Quality: {}   {}", it->second.value_label,
                              it->second.quality_label, it->second.time_label));
  } else {
    out.push_back("Value: (reading…)");
  }
  return out;
}

void draw_list(BrowseApp& app, Screen& s, Rect area) {
  const Rect inner = draw_box(s, area, fmt::format(" {} ", app.status));
  const std::size_t n = app.entries.size();
  auto& st = app.list_state;
  if (inner.h <= 0 || inner.w <= 0) return;
  const auto rows = static_cast<std::size_t>(inner.h);
  // Clamp when the list shrank, then move only as far as the selection needs.
  st.offset = std::min(st.offset, n > rows ? n - rows : 0);
  // Example: with 20 rows, offset 0 and selection 25, offset becomes 25 + 1 - 20 = 6, putting the
  // selection on the bottom row.
  if (st.selected && *st.selected < n) {
    if (*st.selected < st.offset) st.offset = *st.selected;
    if (*st.selected >= st.offset + rows) st.offset = *st.selected + 1 - rows;
  }
  // The two-cell marker column exists only while something is selected; the selected row is then
  // reversed across the whole inner width after its text is drawn.
  const bool marked = st.selected.has_value();
  const int right = inner.x + inner.w;
  for (std::size_t i = st.offset; i < n && i < st.offset + rows; ++i) {
    const int y = inner.y + static_cast<int>(i - st.offset);
    int x = inner.x;
    const bool is_selected = marked && *st.selected == i;
    if (marked) x = s.put(x, y, is_selected ? "> " : "  ", Style{}, right);
    put_line(s, x, y, list_row(app, i, app.entries[i]), right);
    if (is_selected) s.reverse(inner.x, y, inner.w);
  }
}

}  // namespace

void render_browser(BrowseApp& app, Screen& s) {
  s.clear();
  const int w = s.width(), h = s.height();
  if (w <= 0 || h <= 0) return;
  // Header 1 row, list the rest (at least 3), details 4, status line 1.
  const int list_h = std::max(3, h - 6);
  // With h = 24 the list takes rows 1-18, the details rows 19-22 and the status line row 23. When
  // h is below 9, the list keeps 3 rows and the lower parts lie beyond the last row.
  const int list_y = 1, details_y = list_y + list_h, status_y = details_y + 4;

  s.fill(0, 0, w, styles::kHeader);
  // The path follows a leading "/" and is joined by " / ", so ["A", "B"] gives the server text
  // followed by "  :  /A / B".
  std::string header = app.server_text + "  :  /";
  for (std::size_t i = 0; i < app.branch_path.size(); ++i) {
    if (i > 0) header += " / ";
    header += app.branch_path[i];
  }
  s.put(0, 0, header, styles::kHeader);

  draw_list(app, s, Rect{0, list_y, w, list_h});

  const Rect inner = draw_box(s, Rect{0, details_y, w, 4}, " selected ");
  int y = inner.y;
  // Each details line is wrapped to the box width; wrapped lines past the box's two inner rows are
  // dropped.
  for (const auto& text : details(app)) {
    for (const auto& line : wrap(text, inner.w)) {
      if (y >= inner.y + inner.h) break;
      s.put(inner.x, y++, line, Style{}, inner.x + inner.w);
    }
  }

  // While the alias prompt is open, the status line shows the typed text with a block cursor
  // instead of the key help.
  if (app.alias_input) {
    s.fill(0, status_y, w, styles::kPrompt);
    s.put(0, status_y, fmt::format("Alias name: {}█", *app.alias_input), styles::kPrompt);
  } else {
    s.fill(0, status_y, w, styles::kDim);
    s.put(0, status_y, kKeyHelp, styles::kDim);
  }
}

}  // namespace korvo::tui
