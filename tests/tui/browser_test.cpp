// Browsing a folder, the bounded refresh passes and the selected-leaf reads,
// against a scripted source and a test clock.

#include "tui/browser.h"

#include <gmock/gmock.h>

#include "support.h"

namespace {

using korvo::DaError;
using korvo::tui::EntryKind;
using korvo::tui::ValueRow;
using namespace std::chrono_literals;
using tuitest::Rig;

// Size of each read call the fake source recorded, in call order.
std::vector<std::size_t> chunk_sizes(const tuitest::FakeSource& s) {
  std::vector<std::size_t> out;
  for (const auto& r : s.reads) out.push_back(r.size());
  return out;
}

// At the root there is no ".." row, so branch A is entry 0. Inside A the entries are "..", Sub, x
// and y, so the leaves x and y are indices 2 and 3. Those indices key registered, item_info and
// values.
TEST(BrowseFolder, RowsItemsAndStatus) {
  Rig rig;
  auto& s = *rig.source;
  s.folders[""] = {{{"A", "A"}}, {}};
  s.folders["A"] = {{{"Sub", "A.Sub"}}, {{"x", "A.x"}, {"y", "A.y"}}};
  s.folders["A/Sub"] = {};
  s.refused["A.y"] = DaError::com(0xC0040007u, "IOPCItemMgt::AddItems", "unknown item");
  rig.open({});
  EXPECT_EQ(rig.app->entries,
            (std::vector<korvo::tui::BrowseEntry>{{EntryKind::Branch, "A", "A"}}));
  EXPECT_EQ(rig.app->status, "1 branches, 0 leaves");
  EXPECT_EQ(rig.app->list_state.selected, 0u);
  EXPECT_TRUE(s.added.empty());  // no leaves, no add

  rig.open({"A"});
  ASSERT_EQ(rig.app->entries.size(), 4u);
  EXPECT_EQ(rig.app->entries[0].kind, EntryKind::Up);
  EXPECT_EQ(rig.app->entries[3], (korvo::tui::BrowseEntry{EntryKind::Leaf, "y", "A.y"}));
  EXPECT_EQ(rig.app->status, "1 branches, 2 leaves");
  // Both leaves go to the server in one add call, in folder order.
  EXPECT_EQ(s.added.back(), (std::vector<std::string>{"A.x", "A.y"}));
  // x registered and read; y refused with its error text and no item info.
  ASSERT_EQ(rig.app->registered.size(), 1u);
  // registered holds only the accepted items; x is at entry 2.
  EXPECT_EQ(rig.app->registered[0].first, 2u);
  EXPECT_TRUE(rig.app->item_info.count(2));
  EXPECT_FALSE(rig.app->item_info.count(3));
  // The refused leaf still gets a row: "<rejected>", with the error text in the quality column and
  // the bad flag set.
  EXPECT_EQ(
      rig.app->values.at(3),
      (ValueRow{"<rejected>", "IOPCItemMgt::AddItems: HRESULT 0xC0040007 unknown item", "", true}));
  EXPECT_EQ(rig.app->values.at(2).value_label, "100");

  // Going down and up again removes the folder's items first.
  rig.app->list_state.selected = 1;
  rig.app->branch_path.push_back("Sub");
  korvo::tui::browse_current(*rig.app);
  ASSERT_EQ(s.removed.size(), 1u);
  EXPECT_EQ(s.ids_of(s.removed[0]), std::vector<std::string>{"A.x"});
  EXPECT_TRUE(rig.app->registered.empty() && rig.app->values.empty() && rig.app->item_info.empty());
  EXPECT_EQ(rig.app->status, "0 branches, 0 leaves");
  // Each go_up drops one path element. The third call finds the root and changes nothing.
  korvo::tui::go_up(*rig.app);
  EXPECT_EQ(rig.app->branch_path, std::vector<std::string>{"A"});
  korvo::tui::go_up(*rig.app);
  korvo::tui::go_up(*rig.app);  // at the root: nothing
  EXPECT_TRUE(rig.app->branch_path.empty());
  EXPECT_EQ(rig.app->entries.size(), 1u);
}

// Below the root, a failed browse still leaves ".." so the user can go back up. At the root,
// nothing is left, not even a selection.
TEST(BrowseFolder, FailedBrowseLeavesOnlyTheUpRow) {
  Rig rig;
  rig.source->folders[""] = {{{"A", "A"}}, {}};
  rig.open({"Missing"});
  EXPECT_EQ(rig.app->status,
            "browse failed: ChangeBrowsePosition(DOWN, 'Missing'): HRESULT 0x80070057 The "
            "parameter is incorrect.");
  ASSERT_EQ(rig.app->entries.size(), 1u);
  EXPECT_EQ(rig.app->entries[0].kind, EntryKind::Up);

  // At the root nothing at all, and no selection.
  rig.source->folders.clear();
  rig.open({});
  EXPECT_TRUE(rig.app->entries.empty());
  EXPECT_FALSE(rig.app->list_state.selected);
  EXPECT_EQ(rig.app->status, "browse failed: no such folder");
}

// 25 leaves are read in calls of at most ten: 10, 10, then 5. The finished pass wraps next_read
// back to 0.
TEST(ReadPasses, ChunksOfTenFromWhereTheLastPassStopped) {
  Rig rig;
  rig.source->folders[""] = tuitest::leaves(25);
  rig.open({});
  EXPECT_EQ(chunk_sizes(*rig.source), (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_EQ(rig.app->next_read, 0u);
  EXPECT_EQ(rig.app->values.size(), 25u);
  EXPECT_EQ(rig.app->status, "0 branches, 25 leaves");
}

// At 375 ms per read, four calls use 1500 ms and the pass stops after 40 of 100 values. next_read
// = 40, so the next refresh starts at F.L40.
TEST(ReadPasses, SlowServerStopsAfterTheBudgetAndContinuesNextTime) {
  Rig rig;
  rig.source->folders[""] = tuitest::leaves(100);
  rig.source->read_cost = 375ms;
  rig.open({});
  EXPECT_EQ(rig.source->reads.size(), 4u);
  EXPECT_EQ(rig.app->values.size(), 40u);
  EXPECT_EQ(rig.app->status,
            "slow server: 40 of 100 values read in 1500 ms; the rest follow on the next refresh");
  EXPECT_EQ(rig.app->next_read, 40u);

  rig.source->reads.clear();
  korvo::tui::read_visible_values(*rig.app);
  ASSERT_EQ(rig.source->reads.size(), 4u);
  EXPECT_EQ(rig.source->ids_of(rig.source->reads[0]).front(), "F.L40");
  EXPECT_EQ(rig.app->values.size(), 80u);

  // A fast pass goes round once: 80..99, then 0..79.
  rig.source->read_cost = 0ms;
  rig.source->reads.clear();
  korvo::tui::read_visible_values(*rig.app);
  EXPECT_EQ(rig.source->reads.size(), 10u);
  EXPECT_EQ(rig.app->values.size(), 100u);
  EXPECT_EQ(rig.app->next_read, 80u);
}

// A failed read call leaves next_read and the earlier values untouched, and only the status
// reports it.
TEST(ReadPasses, FailedCallKeepsThePositionAndEarlierValues) {
  Rig rig;
  rig.source->folders[""] = tuitest::leaves(25);
  rig.open({});
  rig.app->next_read = 10;
  const auto before = rig.app->values;
  rig.source->read_error = DaError::not_connected();
  rig.source->reads.clear();
  korvo::tui::read_visible_values(*rig.app);
  EXPECT_EQ(rig.source->reads.size(), 1u);
  EXPECT_EQ(rig.app->next_read, 10u);
  EXPECT_EQ(rig.app->status, "read failed: not connected to the DA server");
  EXPECT_EQ(rig.app->values, before);

  // One item failing is that row's "<error>".
  rig.source->read_error.reset();
  // A per-item error affects only that item's row.
  rig.source->item_read_errors["F.L3"] = DaError::other("device says no");
  korvo::tui::read_visible_values(*rig.app);
  EXPECT_EQ(rig.app->values.at(3), (ValueRow{"<error>", "device says no", "", true}));
}

// 300 leaves are still auto-read, while 301 sets too_many and adds and reads nothing. The ".." row
// shifts the entries, so entry 5 is leaf B301.L4. It is added once, and read_selected plus the two
// passes each read only it.
TEST(ReadPasses, AutoReadLimitAndSelectedLeafAlone) {
  Rig rig;
  rig.source->folders[""] = {{{"B300", "B300"}, {"B301", "B301"}}, {}};
  rig.source->folders["B300"] = tuitest::leaves(300, "B300");
  rig.source->folders["B301"] = tuitest::leaves(301, "B301");

  rig.open({"B300"});
  EXPECT_FALSE(rig.app->too_many);
  EXPECT_EQ(rig.source->added.back().size(), 300u);
  EXPECT_EQ(rig.app->values.size(), 300u);

  rig.source->added.clear();
  rig.source->reads.clear();
  rig.open({"B301"});
  EXPECT_TRUE(rig.app->too_many);
  EXPECT_EQ(rig.app->status, "301 leaves (too many to auto-read; showing selected only)");
  EXPECT_TRUE(rig.source->added.empty());
  EXPECT_TRUE(rig.app->values.empty());
  EXPECT_TRUE(rig.source->reads.empty());  // ".." is selected: nothing to read

  // Selecting a leaf adds it alone, once; later passes read only it.
  rig.app->list_state.selected = 5;
  korvo::tui::read_selected(*rig.app);
  korvo::tui::read_visible_values(*rig.app);
  korvo::tui::read_visible_values(*rig.app);
  EXPECT_EQ(rig.source->added, (std::vector<std::vector<std::string>>{{"B301.L4"}}));
  ASSERT_EQ(rig.source->reads.size(), 3u);
  for (const auto& r : rig.source->reads) {
    EXPECT_EQ(rig.source->ids_of(r), std::vector<std::string>{"B301.L4"});
  }
  EXPECT_EQ(rig.app->values.size(), 1u);
  EXPECT_EQ(rig.app->item_info.size(), 1u);
}

// When adding the whole folder fails, the selected first leaf is tried alone. It fails under the
// same add_error, so nothing is registered and no values are read.
TEST(ReadPasses, WholeAddFailureFallsBackToTheSelection) {
  Rig rig;
  rig.source->folders[""] = tuitest::leaves(3);
  rig.source->add_error = DaError::other("group is gone");
  rig.open({});
  EXPECT_EQ(rig.app->status, "add_items failed: group is gone");
  EXPECT_TRUE(rig.app->registered.empty());
  // The first leaf is selected; adding it alone fails too: nothing changes.
  EXPECT_TRUE(rig.app->values.empty());

  // Once adds work again, the pass registers only the selected leaf.
  rig.source->add_error.reset();
  korvo::tui::read_visible_values(*rig.app);
  ASSERT_EQ(rig.app->registered.size(), 1u);
  EXPECT_EQ(rig.app->values.size(), 1u);

  // A refused single add stays silent and keeps the row as it was.
  rig.app->list_state.selected = 1;
  rig.source->refused["F.L1"] = DaError::other("refused");
  korvo::tui::read_selected(*rig.app);
  EXPECT_FALSE(rig.app->values.count(1));
  EXPECT_EQ(rig.app->status, "add_items failed: group is gone");
}

// Only the Good qualities, 0xC0 and 0xD8, are not bad. The timestamp 1,700,000,000,123 ms renders
// as 2023-11-14T22:13:20.123Z.
TEST(ValueRows, ByQualityAndError) {
  struct Case {
    std::uint16_t quality;
    std::string quality_label;
    bool bad;
  };
  const Case cases[] = {
      {0xC0, "Good", false},
      {0xD8, "Good (Local Override)", false},
      {0x40, "Uncertain", true},
      {0x00, "Bad", true},
  };
  for (const auto& c : cases) {
    korvo::DaItemState s;
    s.value = opcua::Variant(1.5);
    s.timestamp = opcua::DateTime::from_unix_milliseconds(1'700'000'000'123);
    s.quality = c.quality;
    const auto row = korvo::tui::value_row(s);
    EXPECT_EQ(row, (ValueRow{"1.5", c.quality_label, "2023-11-14T22:13:20.123Z", c.bad}))
        << c.quality;
  }
  // An error row shows the failing call and its HRESULT where the quality would go.
  const auto err = korvo::tui::value_row(DaError::com(0x80004005u, "IOPCSyncIO::Read", "E_FAIL"));
  EXPECT_EQ(err, (ValueRow{"<error>", "IOPCSyncIO::Read: HRESULT 0x80004005 E_FAIL", "", true}));
}

// Gives the item id and display name of the selected branch or leaf. It gives nothing for "..",
// for an index past the entries such as 9, and when there is no selection.
TEST(AliasTarget, BranchesAndLeavesOnly) {
  Rig rig;
  rig.source->folders[""] = {{{"A", "A"}}, {}};
  rig.source->folders["A"] = {{{"B", "A.Bid"}}, {{"x", "A.x"}}};
  rig.open({"A"});
  using korvo::tui::AliasTarget;
  EXPECT_EQ(korvo::tui::alias_target(*rig.app), std::nullopt);  // ".."
  rig.app->list_state.selected = 1;
  EXPECT_EQ(korvo::tui::alias_target(*rig.app), (AliasTarget{"A.Bid", "B"}));
  rig.app->list_state.selected = 2;
  EXPECT_EQ(korvo::tui::alias_target(*rig.app), (AliasTarget{"A.x", "x"}));
  rig.app->list_state.selected = 9;
  EXPECT_EQ(korvo::tui::alias_target(*rig.app), std::nullopt);
  rig.app->list_state.selected.reset();
  EXPECT_EQ(korvo::tui::alias_target(*rig.app), std::nullopt);
}

// Each path is quoted; quote, backslash, newline and control bytes such as 0x1b are escaped.
TEST(PathList, QuotesAndEscapesLikeTheBridgeLogs) {
  EXPECT_EQ(korvo::tui::path_list({}), "[]");
  EXPECT_EQ(korvo::tui::path_list({"A", "B"}), R"(["A", "B"])");
  EXPECT_EQ(korvo::tui::path_list({"a\"b\\c", "x\ny\x1b"}), R"(["a\"b\\c", "x\ny\x1b"])");
}

}  // namespace
