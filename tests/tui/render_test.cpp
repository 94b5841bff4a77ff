// One frame of the browser in a cell buffer: header, list box, details box
// and status line, their texts and styles, scrolling, and sizes down to none.

#include <gmock/gmock.h>

#include "support.h"
#include "tui/browser.h"
#include "tui/screen.h"

namespace {

namespace styles = korvo::tui::styles;
using korvo::tui::BrowseApp;
using korvo::tui::BrowseEntry;
using korvo::tui::EntryKind;
using korvo::tui::Screen;
using korvo::tui::Style;
using korvo::tui::ValueRow;

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The trimmed text of a row.
std::string row(const Screen& s, int y) {
  return rtrim(s.row_text(y));
}

// The trimmed text between a box's side borders.
std::string inner(const Screen& s, int y) {
  std::string r = s.row_text(y);
  if (r.starts_with("│")) r.erase(0, 3);
  if (r.ends_with("│")) r.erase(r.size() - 3);
  return rtrim(r);
}

// The column where `text` starts in row y (by cells).
int column_of(const Screen& s, int y, std::string_view text) {
  for (int x = 0; x < s.width(); ++x) {
    std::string rest;
    for (int i = x; i < s.width(); ++i) rest += s.at(i, y).text;
    if (rest.starts_with(text)) return x;
  }
  return -1;
}

struct Frame : ::testing::Test {
  tuitest::Rig rig;
  BrowseApp& app = *rig.app;

  // A folder inside A and B: "..", a branch and four leaves.
  void fill() {
    app.branch_path = {"A", "B"};
    app.entries = {{EntryKind::Up, "", ""},
                   {EntryKind::Branch, "Sub", "A.B.Sub"},
                   {EntryKind::Leaf, "PV", "A.B.PV"},
                   {EntryKind::Leaf, "Bad", "A.B.Bad"},
                   {EntryKind::Leaf, "New", "A.B.New"},
                   {EntryKind::Leaf, "Odd", "A.B.Odd"}};
    app.values[2] = ValueRow{"12.5", "Good", "2024-05-06T07:08:09.123Z", false};
    app.values[3] = ValueRow{"0", "Bad (Comm Failure)", "2024-05-06T07:08:09.123Z", true};
    app.values[5] = ValueRow{"3", "Good (Local Override)", "", false};
    app.item_info[2] = {korvo::kAccessReadable, 5};
    app.status = "1 branches, 4 leaves";
    app.list_state.selected = 0;
  }

  Screen draw(int w = 80, int h = 24) {
    Screen s(w, h);
    korvo::tui::render_browser(app, s);
    return s;
  }
};

TEST_F(Frame, HeaderListDetailsAndHelpAt80x24) {
  fill();
  const Screen s = draw();
  EXPECT_EQ(row(s, 0), "Fake.Server - Fake vendor (1.2.3)  :  /A / B");
  for (int x = 0; x < 80; ++x) ASSERT_EQ(s.at(x, 0).style, styles::kHeader) << x;

  // The list box: rows 1..18 with the status as its title.
  EXPECT_EQ(
      s.row_text(1), "┌ 1 branches, 4 leaves " + [] {
        std::string line;
        for (int i = 0; i < 56; ++i) line += "─";
        return line;
      }() + "┐");
  EXPECT_EQ(s.at(0, 18).text, "└");
  EXPECT_EQ(s.at(79, 10).text, "│");
  EXPECT_EQ(inner(s, 2), "> ..");
  EXPECT_EQ(inner(s, 3), "  Sub/");
  EXPECT_EQ(inner(s, 4), "  PV = 12.5");
  EXPECT_EQ(inner(s, 5), "  Bad = 0  [Bad (Comm Failure)]");
  EXPECT_EQ(inner(s, 6), "  New = …");
  EXPECT_EQ(inner(s, 7), "  Odd = 3  [Good (Local Override)]");

  // Styles: the selected row reversed across the inner width, "..", branch,
  // good and bad values, the gray quality suffix.
  for (int x = 1; x < 79; ++x) ASSERT_TRUE(s.at(x, 2).style.reverse) << x;
  EXPECT_FALSE(s.at(0, 2).style.reverse);
  EXPECT_EQ(s.at(3, 2).style, (Style{korvo::tui::Colour::Yellow, {}, true, true}));
  EXPECT_EQ(s.at(3, 3).style, styles::kBranch);
  EXPECT_EQ(s.at(3, 4).style, Style{});  // the leaf name
  EXPECT_EQ(s.at(column_of(s, 4, "12.5"), 4).style, styles::kGood);
  EXPECT_EQ(s.at(column_of(s, 5, "0  ["), 5).style, styles::kBad);
  EXPECT_EQ(s.at(column_of(s, 5, "[Bad"), 5).style, styles::kDim);
  EXPECT_EQ(s.at(column_of(s, 6, "…"), 6).style, styles::kGood);

  // Details of ".." and the key help.
  EXPECT_TRUE(row(s, 19).starts_with("┌ selected ─")) << row(s, 19);
  EXPECT_EQ(inner(s, 20), "Go up one level");
  EXPECT_EQ(s.at(0, 22).text, "└");
  EXPECT_EQ(row(s, 23), "  ↑↓ move   →/Enter open   ←/Bksp up   a alias   r refresh   q quit");
  for (int x = 0; x < 80; ++x) ASSERT_EQ(s.at(x, 23).style, styles::kDim) << x;
}

TEST_F(Frame, RootHeaderAndUnselectedRowsAreNotIndented) {
  app.entries = {{EntryKind::Branch, "Plant", "Plant"}};
  app.status = "1 branches, 0 leaves";
  Screen s = draw();
  EXPECT_EQ(row(s, 0), "Fake.Server - Fake vendor (1.2.3)  :  /");
  EXPECT_EQ(inner(s, 2), "Plant/");
  app.list_state.selected = 0;
  s = draw();
  EXPECT_EQ(inner(s, 2), "> Plant/");
}

TEST_F(Frame, DetailsOfEachKind) {
  fill();
  const auto details = [&](std::size_t selected) {
    app.list_state.selected = selected;
    const Screen s = draw(100, 24);
    std::vector<std::string> out;
    for (int y = 20; y <= 21; ++y) {
      out.push_back(inner(s, y));
    }
    return out;
  };
  EXPECT_THAT(details(1), ::testing::ElementsAre("Branch: Sub", "Item ID: A.B.Sub"));
  EXPECT_THAT(details(2), ::testing::ElementsAre("PV   type: VT_R8 (R)", "Item ID: A.B.PV"));
  EXPECT_THAT(details(3), ::testing::ElementsAre("Bad   type: ?", "Item ID: A.B.Bad"));

  // Long lines wrap at a space inside the box; the rest is cut.
  app.entries[2].name = "Long name " + std::string(95, 'x');
  EXPECT_THAT(details(2), ::testing::ElementsAre("Long name", std::string(95, 'x')));
}

TEST_F(Frame, PromptLine) {
  fill();
  app.alias_input = "Area 1/P7";
  const Screen s = draw();
  EXPECT_EQ(row(s, 23), "Alias name: Area 1/P7█");
  for (int x = 0; x < 80; ++x) ASSERT_EQ(s.at(x, 23).style, styles::kPrompt) << x;
}

TEST_F(Frame, OffsetFollowsTheSelectionAndIsClampedWhenTheListShrinks) {
  for (int i = 0; i < 25; ++i) {
    app.entries.push_back({EntryKind::Branch, "B" + std::to_string(i), "B" + std::to_string(i)});
  }
  app.list_state.selected = 10;
  Screen s = draw(40, 12);  // 4 list rows
  EXPECT_EQ(app.list_state.offset, 7u);
  EXPECT_EQ(inner(s, 5), "> B10/");
  app.list_state.selected = 8;  // still in view: no move
  draw(40, 12);
  EXPECT_EQ(app.list_state.offset, 7u);
  app.list_state.selected = 2;
  draw(40, 12);
  EXPECT_EQ(app.list_state.offset, 2u);

  app.list_state.offset = 20;
  app.entries.resize(5);
  app.list_state.selected = 4;
  s = draw(40, 12);
  EXPECT_EQ(app.list_state.offset, 1u);
  EXPECT_EQ(inner(s, 2), "  B1/");
}

TEST_F(Frame, ServerTextIsDrawnSafelyAndClipped) {
  fill();
  app.server_text =
      "evil\x1b[2J\x9b"
      "31m name 漢字" +
      std::string(100, 'y');
  app.entries[1].name = "line\nbreak";
  const Screen s = draw(30, 24);
  EXPECT_EQ(s.row_text(0),
            "evil\xEF\xBF\xBD[2J\xEF\xBF\xBD"
            "31m name 漢字yyyyyyyy");
  EXPECT_EQ(inner(s, 3),
            "  line\xEF\xBF\xBD"
            "break/");
  EXPECT_EQ(s.at(29, 3).text, "│");
  // A wide character that would cross the right edge is not split.
  app.server_text = std::string(29, 'z') + "漢";
  const Screen t = draw(30, 24);
  EXPECT_EQ(t.row_text(0), std::string(29, 'z') + " ");
}

TEST_F(Frame, AnySizeDrawsWithoutFault) {
  fill();
  app.alias_input = "x";
  for (auto [w, h] :
       {std::pair{0, 0}, {1, 1}, {2, 2}, {80, 1}, {1, 40}, {12, 5}, {5, 9}, {3, 200}}) {
    const Screen s = draw(w, h);
    EXPECT_EQ(s.width(), w);
  }
  // Narrow and short: the parts that fit are there.
  const Screen s = draw(24, 9);
  EXPECT_EQ(s.row_text(0), "Fake.Server - Fake vendo");
  EXPECT_EQ(s.row_text(1), "┌ 1 branches, 4 leaves ┐");
  EXPECT_EQ(rtrim(s.row_text(2)), "│> ..                  │");
  EXPECT_EQ(s.at(0, 3).text, "└");
  EXPECT_EQ(row(s, 8), "Alias name: x█");
}

}  // namespace
