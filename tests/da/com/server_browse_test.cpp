// Browsing the test DA server: hierarchical and flat spaces, the way to the
// browse root, long enumerations, item ids and browse failures.

#include "server_support.h"

namespace {

using comtest::U8;
using comtest::W;
using korvo::DaBrowseEntry;
using korvo::DaError;
using testda::Rule;
using testda::State;

class ComBrowse : public comtest::ServerScenario {
 protected:
  // The ChangeBrowsePosition calls since the last look, as "UP ''" etc.
  std::vector<std::string> moves() {
    // The journal is read and cleared inside one state call, so each call returns only the moves
    // made since the previous one; "(void)moves()" throws away the moves made while connecting.
    return state([](State& st) {
      std::vector<std::string> out;
      for (const auto& c : st.position_changes) {
        // Any kind other than UP and DOWN prints as TO.
        const char* dir = c.kind == OPC_BROWSE_UP     ? "UP"
                          : c.kind == OPC_BROWSE_DOWN ? "DOWN"
                                                      : "TO";
        out.push_back(std::string(dir) + " '" + U8(c.text) + "'");
      }
      st.position_changes.clear();
      return out;
    });
  }
  std::vector<std::string> names(const std::vector<DaBrowseEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
};

// Area1's GetItemID fails and Area2's answers an empty string; both entries fall back to their
// names, while Values keeps the server's "Plant.Values".
TEST_F(ComBrowse, HierarchicalSpaceWithItemIds) {
  state([](State& st) {
    // GetItemID fails for one branch and answers empty for another: names stand in.
    auto& plant = st.root.branches[0];
    plant.branches[0].item_id_error = E_INVALIDARG;
    plant.branches[1].item_id = W("");
  });
  auto& s = connected();
  // false is the hierarchical answer; the flat space answers true.
  EXPECT_EQ(s.query_organization().value(), false);
  const auto plant = s.browse_path(std::vector<std::string>{"Plant"});
  ASSERT_TRUE(plant.ok()) << plant.error().message();
  ASSERT_GE(plant->branches.size(), 2u);
  EXPECT_EQ(plant->branches[0], (DaBrowseEntry{"Area1", "Area1"}));
  EXPECT_EQ(plant->branches[1], (DaBrowseEntry{"Area2", "Area2"}));
  EXPECT_EQ(plant->branches[2], (DaBrowseEntry{"Values", "Plant.Values"}));
  EXPECT_TRUE(plant->leaves.empty());

  const auto pump = s.browse_path(std::vector<std::string>{"Plant", "Area1", "Pump1"});
  ASSERT_TRUE(pump.ok());
  EXPECT_EQ(names(pump->leaves), (std::vector<std::string>{"PV", "SP", "Running", "Name"}));
  EXPECT_EQ(pump->leaves[0].item_id, "Plant.Area1.Pump1.PV");
  EXPECT_TRUE(pump->branches.empty());

  // Leaves first with the filter, then branches without it.
  config_.leaf_filter = "S*";
  auto& filtered = connected();
  // Cleared so that only the filtered browse's calls are counted below.
  state([](State& st) { st.id_browses.clear(); });
  const auto f = filtered.browse_path(std::vector<std::string>{"Plant", "Area1", "Pump1"});
  EXPECT_EQ(names(f->leaves), std::vector<std::string>{"SP"});
  state([](State& st) {
    ASSERT_EQ(st.id_browses.size(), 2u);
    EXPECT_EQ(st.id_browses[0].kind, OPC_LEAF);
    EXPECT_EQ(U8(st.id_browses[0].text), "S*");
    EXPECT_EQ(st.id_browses[0].vt_filter, VT_EMPTY);
    EXPECT_EQ(st.id_browses[0].rights_filter, 0u);
    EXPECT_EQ(st.id_browses[1].kind, OPC_BRANCH);
    EXPECT_EQ(U8(st.id_browses[1].text), "");
    EXPECT_EQ(st.calls["QueryOrganization"], 2);  // once per connection
  });
}

// browse_to_root first jumps TO ''. It then jumps TO the trimmed root, and if the server refuses
// that jump, it goes TO '' again and steps DOWN through the parts split on the separator. An empty
// separator steps into the whole text at once, and an empty part between two separators becomes
// DOWN '', which the server refuses.
TEST_F(ComBrowse, WayToTheBrowseRoot) {
  struct Case {
    std::string root;
    std::string separator;
    bool to_path_refused;
    bool to_root_refused;
    std::vector<std::string> moves;
    std::optional<std::string> error_context;
  };
  // When TO '' is refused and UP at the root keeps succeeding, the upward walk ends after 64 steps
  // and still counts as reaching the root.
  std::vector<std::string> up64(64, "UP ''");
  std::vector<std::string> capped = {"TO ''"};
  capped.insert(capped.end(), up64.begin(), up64.end());
  const Case cases[] = {
      {"", "/", false, false, {"TO ''"}, std::nullopt},
      {" Plant.Area1 ", "/", false, false, {"TO ''", "TO 'Plant.Area1'"}, std::nullopt},
      {"Plant/Area1",
       "/",
       true,
       false,
       {"TO ''", "TO 'Plant/Area1'", "TO ''", "DOWN 'Plant'", "DOWN 'Area1'"},
       std::nullopt},
      {"Plant/Area1",
       "",
       true,
       false,
       {"TO ''", "TO 'Plant/Area1'", "TO ''", "DOWN 'Plant/Area1'"},
       "ChangeBrowsePosition(DOWN, 'Plant/Area1')"},
      {"Plant//Area1",
       "/",
       true,
       false,
       {"TO ''", "TO 'Plant//Area1'", "TO ''", "DOWN 'Plant'", "DOWN ''"},
       "ChangeBrowsePosition(DOWN, '')"},
      {"", "/", false, true, capped, std::nullopt},
  };
  for (const auto& c : cases) {
    config_.browse_root = c.root;
    config_.flat_separator = c.separator;
    state([&](State& st) {
      st.to_path_refused = c.to_path_refused;
      st.to_root_refused = c.to_root_refused;
      st.up_at_root_succeeds = c.to_root_refused;  // only the cap ends the walk
    });
    auto& s = connected();
    (void)moves();
    const auto r = s.browse_to_root();
    EXPECT_EQ(moves(), c.moves) << c.root;
    if (c.error_context) {
      ASSERT_FALSE(r.ok()) << c.root;
      EXPECT_EQ(r.error().context, *c.error_context);
    } else {
      ASSERT_TRUE(r.ok()) << c.root << ": " << r.error().message();
    }
  }
  // A root reached step by step lists the same as one reached in one jump.
  config_.browse_root = "Plant/Area1";
  state([](State& st) {
    st.to_path_refused = true;
    st.to_root_refused = false;
    st.up_at_root_succeeds = false;
  });
  // browse_path with no names lists the browse root, here reached part by part, and it lists what
  // Area1 holds.
  const auto walked = connected().browse_path({});
  ASSERT_TRUE(walked.ok());
  EXPECT_EQ(names(walked->branches), (std::vector<std::string>{"Pump1", "Pump2"}));
}

TEST_F(ComBrowse, LongEnumerationsKeepTheServersOrder) {
  auto& s = connected();
  const auto r = s.browse_path(std::vector<std::string>{"Plant", "Folder600"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->leaves.size(), 600u);
  for (std::size_t i = 0; i < 600; ++i) {
    ASSERT_EQ(r->leaves[i].name, "Tag" + std::to_string(i + 1));
  }
  // The item id joins the path and the leaf name with dots.
  EXPECT_EQ(r->leaves[599].item_id, "Plant.Folder600.Tag600");
  // 256, 256 and 88 leaves, then one call for the (absent) branches.
  state([](State& st) { EXPECT_EQ(st.calls["EnumString.Next"], 4); });

  // A failing Next discards what was read.
  rule(Rule::failing("EnumString.Next", E_INVALIDARG).after(1).only(1));
  EXPECT_EQ(s.browse_children().error().context, "IEnumString::Next");
}

TEST_F(ComBrowse, FlatSpace) {
  // Set before connecting, so the new connection already sees the flat space.
  device_->edit([](State& st) { st.flat = true; });
  auto& s = connected();
  (void)moves();
  EXPECT_EQ(s.query_organization().value(), true);
  ASSERT_TRUE(s.browse_to_root().ok());
  // In a flat space, going to the root makes no ChangeBrowsePosition call at all.
  EXPECT_TRUE(moves().empty());
  state([](State& st) { st.id_browses.clear(); });
  const auto all = s.browse_children();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->branches.empty());
  EXPECT_GT(all->leaves.size(), 1000u);
  // A flat listing is a single OPC_FLAT browse and has no branches.
  state([](State& st) {
    ASSERT_EQ(st.id_browses.size(), 1u);
    EXPECT_EQ(st.id_browses[0].kind, OPC_FLAT);
  });
  // Names in a path are still stepped into, and the server refuses.
  const auto path = s.browse_path(std::vector<std::string>{"Plant"});
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error().context, "ChangeBrowsePosition(DOWN, 'Plant')");
}

TEST_F(ComBrowse, BrowseFailures) {
  auto& s = connected();
  // E_POINTER and a missing enumerator are empty lists.
  rule(Rule::failing("BrowseOPCItemIDs", E_POINTER).only(2));
  const auto empty = s.browse_children();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->branches.empty() && empty->leaves.empty());
  rule(Rule::without_output("BrowseOPCItemIDs", S_FALSE).only(2));
  EXPECT_TRUE(s.browse_children().ok());
  // Any other failing HRESULT does fail, under the interface's context.
  rule(Rule::failing("BrowseOPCItemIDs", OPC_E_INVALIDFILTER).only(1));
  EXPECT_EQ(s.browse_children().error().context, "IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
  rule(Rule::failing("QueryOrganization", E_INVALIDARG).only(1));
  EXPECT_EQ(connected().query_organization().error().context,
            "IOPCBrowseServerAddressSpace::QueryOrganization");
  // s is still connected, and at the root the server refuses UP.
  EXPECT_EQ(s.browse_up().error().context, "ChangeBrowsePosition(UP)");  // at the root

  // Without the browse interface every browse step fails; the rest works.
  state([](State& st) { st.server_missing.insert("IOPCBrowseServerAddressSpace"); });
  auto& blind = connected();
  // Every browse call fails at the QueryInterface for the browse interface with E_NOINTERFACE,
  // while groups, items and reads on the same connection still work.
  const std::string qi = "QueryInterface(IOPCBrowseServerAddressSpace)";
  EXPECT_EQ(blind.query_organization().error().context, qi);
  EXPECT_EQ(blind.browse_to_root().error().context, qi);
  EXPECT_EQ(blind.browse_down("Plant").error().context, qi);
  EXPECT_EQ(blind.browse_up().error().context, qi);
  EXPECT_EQ(blind.browse_children().error().context, qi);
  EXPECT_EQ(blind.browse_path({}).error().context, qi);
  EXPECT_EQ(blind.browse_path({}).error().hr, E_NOINTERFACE);
  const auto g = blind.add_group("g", 1000).value();
  const auto h = add(blind, g, {"Plant.Area1.Pump1.PV"});
  EXPECT_TRUE(blind.read_device(g, h).ok());
}

}  // namespace
