// The browser against the test DA server through the COM client, in
// process: the item lifecycle the server sees, refused and failing items, a
// branch that cannot be entered, and a whole session that leaves nothing
// behind on the server.

#include <gmock/gmock.h>

#include "../da/com/server_support.h"
#include "tui/browser.h"
#include "tui/scripted_terminal.h"
#include "tui/session.h"

namespace {

using korvo::tui::BrowseApp;
using korvo::tui::EntryKind;
using testda::State;

// Builds the app on the first app() call over a COM client connected to the test server, with a
// "korvo-tui" group at rate 1000; if adding the group fails, the app gets group 0 and the test
// fails.
class Browser : public comtest::ServerScenario {
 protected:
  // A browser whose source is a connected client with the "korvo-tui" group.
  BrowseApp& app() {
    if (!app_) {
      auto s = std::make_unique<korvo::ComDaSource>(config_);
      EXPECT_TRUE(s->connect().ok());
      auto g = s->add_group("korvo-tui", 1000);
      EXPECT_TRUE(g.ok());
      app_ = std::make_unique<BrowseApp>(std::move(s), korvo::tui::steady_clock_now());
      app_->group = g.ok() ? *g : 0;
    }
    return *app_;
  }
  // browse_current re-reads whatever branch_path names, so the same call also stands in for the
  // "r" refresh below.
  void open(std::vector<std::string> path) {
    app().branch_path = std::move(path);
    korvo::tui::browse_current(app());
  }
  // The app, with its client, is released before the scenario's own teardown runs.
  void TearDown() override {
    app_.reset();
    ServerScenario::TearDown();
  }

 private:
  std::unique_ptr<BrowseApp> app_;
};

// Folder300 holds 300 leaves, all added inactive in one add_items call and read in thirty device
// reads.
TEST_F(Browser, FoldersUpToTheLimitAreAddedInactiveAndRemovedOnTheNextBrowse) {
  open({"Plant", "Folder300"});
  EXPECT_EQ(app().status, "0 branches, 300 leaves");
  EXPECT_EQ(app().values.size(), 300u);
  // Index 1 because index 0 is the ".." entry.
  EXPECT_EQ(app().values.at(1).value_label, "1");  // Tag1, after ".."
  state([](State& s) {
    ASSERT_EQ(s.add_items.size(), 1u);
    EXPECT_EQ(s.add_items[0].items.size(), 300u);
    for (const auto& item : s.add_items[0].items) EXPECT_FALSE(item.active);
    ASSERT_EQ(s.reads.size(), 30u);
    for (const auto& r : s.reads) EXPECT_EQ(r.source, OPC_DS_DEVICE);
  });

  // Both folders exceed the limit: nothing is added, and leaving Folder300 removes its 300 items
  // in one call.
  for (const char* folder : {"Folder301", "Folder600"}) {
    open({"Plant", folder});
    EXPECT_TRUE(app().too_many);
    EXPECT_THAT(app().status,
                ::testing::EndsWith(" leaves (too many to auto-read; showing selected only)"));
  }
  EXPECT_EQ(app().status, "600 leaves (too many to auto-read; showing selected only)");
  state([](State& s) {
    EXPECT_EQ(s.add_items.size(), 1u);
    ASSERT_EQ(s.remove_items.size(), 1u);  // the 300, once
    EXPECT_EQ(s.remove_items[0].handles.size(), 300u);
  });

  // Selecting one leaf there adds and reads it alone.
  app().list_state.selected = 600;
  korvo::tui::read_selected(app());
  EXPECT_EQ(app().values.at(600).value_label, "600");
  state([](State& s) {
    ASSERT_EQ(s.add_items.size(), 2u);
    ASSERT_EQ(s.add_items[1].items.size(), 1u);
    EXPECT_EQ(comtest::U8(s.add_items[1].items[0].item_id), "Plant.Folder600.Tag600");
  });
}

TEST_F(Browser, RefusedAndFailingItemsAndABranchThatCannotBeEntered) {
  // SP is refused on add, Running fails its device read, and entering Plant/Area2 is denied.
  state([](State& s) {
    s.find_leaf(comtest::W("Plant.Area1.Pump1.SP"))->add_error = OPC_E_UNKNOWNITEMID;
    s.find_leaf(comtest::W("Plant.Area1.Pump1.Running"))->device_error = OPC_E_BADTYPE;
    s.root.branches[0].branches[1].enter_error = E_ACCESSDENIED;  // Plant/Area2
  });
  open({"Plant", "Area1", "Pump1"});
  ASSERT_EQ(app().entries.size(), 5u);
  // Index 2 shows the refusal's HRESULT in its quality label; index 3 is marked bad.
  EXPECT_EQ(app().values.at(1).value_label, "11");
  EXPECT_FALSE(app().values.at(1).bad);
  EXPECT_EQ(app().values.at(2).value_label, "<rejected>");
  EXPECT_THAT(app().values.at(2).quality_label, ::testing::HasSubstr("0xC0040007"));
  EXPECT_EQ(app().values.at(3).value_label, "<error>");
  EXPECT_TRUE(app().values.at(3).bad);
  EXPECT_EQ(app().values.at(4).value_label, "pump");

  // A branch that cannot be entered still lists ".." so the user can go back, and the status
  // carries the failed call.
  open({"Plant", "Area2"});
  EXPECT_THAT(app().status,
              ::testing::StartsWith("browse failed: ChangeBrowsePosition(DOWN, 'Area2')"));
  ASSERT_EQ(app().entries.size(), 1u);
  EXPECT_EQ(app().entries[0].kind, EntryKind::Up);
  // "r" retries once the branch can be entered.
  state([](State& s) { s.root.branches[0].branches[1].enter_error = S_OK; });
  korvo::tui::browse_current(app());
  EXPECT_EQ(app().status, "2 branches, 0 leaves");
}

// "a/b" is one branch name, entered as a whole, and the item id keeps the slash.
TEST_F(Browser, NamesWithSlashesAreEnteredWhole) {
  open({"Plant", "Names", "a/b"});
  ASSERT_EQ(app().entries.size(), 2u);
  EXPECT_EQ(app().entries[1].item_id, "Plant.Names.a/b.x.y");
  EXPECT_EQ(app().values.at(1).value_label, "1");
}

// At the root there is no "..", so the first Enter opens Plant and the second opens Area1;
// afterwards the server saw one group and has no live groups or connections.
TEST_F(Browser, ASessionLeavesNothingOnTheServer) {
  korvo::tui::ScriptedTerminal term({100, 30});
  term.key(korvo::tui::Key::Enter);  // into Plant
  term.key(korvo::tui::Key::Enter);  // into Area1
  term.type("q");
  korvo::DaConfig config = config_;
  auto r = korvo::tui::browse_loop(korvo::make_com_source(config), {}, "unused.csv", term,
                                   korvo::tui::steady_clock_now());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(term.output(), ::testing::HasSubstr("Korvo.TestDA.1 - korvo test DA server (3.0.7)"));
  state([](State& s) {
    ASSERT_EQ(s.add_groups.size(), 1u);
    EXPECT_EQ(comtest::U8(s.add_groups[0].name), "korvo-tui");
    EXPECT_EQ(s.add_groups[0].rate, 1000u);
    EXPECT_EQ(s.live_groups, 0);
    EXPECT_EQ(s.live_connections, 0);
  });
}

}  // namespace
