/*
 * Exercises the load simulator source from start to finish: it connects, adds one group of tags by
 * item id, reads them from the cache or the device, and browses its folder tree by name. The first
 * constructor argument is the tag count and the last is the dynamic interval; interval 0 makes no
 * tag dynamic. A tag's value comes from its tag number. For a dynamic tag it also depends on a
 * read count that every read call advances. connect must succeed before any group, read or browse
 * call.
 */
#include "da/loadsim.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korvo {
namespace {

// Holds the group handle plus the item infos and server handles returned by add_items, both kept
// in the order the tags were requested.
struct Added {
  GroupHandle group;
  std::vector<DaItemInfo> infos;
  std::vector<DaServerHandle> handles;
};

// Creates a fresh group named "g" and adds the given tag numbers by their generated item ids; each
// .value() expects the group, the batch and every single item to succeed.
Added add_tags(LoadSimDaSource& s, const std::vector<std::size_t>& tags, bool active = true) {
  Added a;
  a.group = s.add_group("g", 1000).value();
  std::vector<std::string> ids;
  // Item ids come from the source's own tree, so the helper works for any tree shape the source
  // was built with.
  for (auto t : tags) ids.emplace_back(s.tree().tag(t).item_id);
  for (auto& r : s.add_items(a.group, ids, active).value()) {
    a.infos.push_back(r.value());
    a.handles.push_back(r->server_handle);
  }
  return a;
}

// Tags 5 to 9 cover the five kinds; with interval 0 all are static, with
// interval 1 all are dynamic (value number = tag number + read count).
TEST(LoadSimValues, EveryKindStaticAndDynamic) {
  struct Row {
    std::size_t tag;
    VarType type;
    opcua::BuiltinType ua_type;
    opcua::Variant static_value;   // from the tag number E
    opcua::Variant dynamic_value;  // from I = E + 1 (the first read)
  };
  using BT = opcua::BuiltinType;
  // Tag n has kind n % 5, so tags 5 to 9 give Int32, Float, Boolean, String and Double in turn.
  // The dynamic column uses I = n + 1 on the first read: tag 5 reads 6, tag 6 reads sin(0.7) and
  // tag 9 reads 10.0.
  const Row rows[] = {
      {5, 3, BT::Int32, std::int32_t{5}, std::int32_t{6}},
      {6, 4, BT::Float, 3.0f, std::sin(7.0f * 0.1f)},
      {7, 11, BT::Boolean, false, true},
      {8, 8, BT::String, "tag 8", "tick 9"},
      {9, 5, BT::Double, 9.0, 10.0},
  };
  // Interval 1 makes every tag dynamic, because every tag number is a multiple of 1.
  for (const std::uint64_t interval : {0, 1}) {
    LoadSimDaSource s(10, 4, 60, interval);
    ASSERT_TRUE(s.connect().ok());
    const auto a = add_tags(s, {5, 6, 7, 8, 9});
    const auto before = opcua::DateTime::now();
    // This is the new source's first read, so it is read number 1 and gives I = tag + 1 in the
    // dynamic run.
    const auto values = s.read_cache(a.group, a.handles).value();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const Row& row = rows[i];
      SCOPED_TRACE(row.tag);
      EXPECT_EQ(a.infos[i].canonical_type, row.type);
      // Each of these items reports access rights 1, and its canonical type follows its kind.
      EXPECT_EQ(a.infos[i].access_rights, 1u);
      const DaItemState& st = values[i].value();
      EXPECT_EQ(st.value, interval == 0 ? row.static_value : row.dynamic_value)
          << st.value.to_string();
      // 0xC0 is the quality that quality_text names Good.
      EXPECT_EQ(st.quality, 0xC0);
      if (interval == 0) {
        // Static values carry the time the source was created, so repeated reads give the same
        // stamp; dynamic ones are stamped at read time, hence only a lower bound is checked.
        EXPECT_EQ(st.timestamp, s.created());
      } else {
        EXPECT_GE(st.timestamp, before);
      }
    }
  }
}

TEST(LoadSimValues, DynamicTagsAdvanceWithEveryReadStaticOnesStay) {
  // With interval 10, tags 0, 10 and 20 are the dynamic ones.
  LoadSimDaSource s(30, 11, 250, 10);
  ASSERT_TRUE(s.connect().ok());
  // Tag 20 is dynamic (a multiple of 10), tag 25 static; tag 20 added inactive.
  const auto a = add_tags(s, {20, 25}, false);
  std::vector<std::int32_t> counts;
  for (int i = 0; i < 3; ++i) {
    // Alternates cache, device and cache reads to show that both kinds of read share one counter.
    const auto r = i == 1 ? s.read_device(a.group, a.handles) : s.read_cache(a.group, a.handles);
    const auto& values = r.value();
    // Tag 20 is kind 0 (Int32). With read counts 1, 2 and 3 it reads 21, 22 and 23, and being
    // inactive does not hold back cache reads.
    counts.push_back(*values[0]->value.get_if<std::int32_t>());  // inactive reads normally
    // Tag 25 is also kind 0 but static, so it stays at its tag number with the creation timestamp.
    EXPECT_EQ(values[1]->value, opcua::Variant(std::int32_t{25}));
    EXPECT_EQ(values[1]->timestamp, s.created());
  }
  EXPECT_EQ(counts, (std::vector<std::int32_t>{21, 22, 23}));
}

TEST(LoadSimSource, EmptyTreeAndStatus) {
  // With zero tags, only the root folder exists.
  LoadSimDaSource s(0, 11, 250, 10);
  EXPECT_EQ(s.describe(), "load simulator (0 tags)");
  EXPECT_EQ(s.query_organization().value(), false);  // needs no connection
  ASSERT_TRUE(s.connect().ok());
  const auto root = s.browse_children().value();
  EXPECT_TRUE(root.branches.empty());
  EXPECT_TRUE(root.leaves.empty());
  // Status carries fixed vendor and version strings, server state 1 and no times at all.
  const auto st = s.get_status().value();
  EXPECT_EQ(st.vendor_info, "korvo load simulator");
  EXPECT_EQ(st.version, "1.0");
  EXPECT_EQ(st.server_state, 1u);
  EXPECT_FALSE(st.start_time || st.current_time || st.last_update_time);
}

TEST(LoadSimSource, BrowsesBySlashNamesAndListsPathIds) {
  LoadSimDaSource s(5, 11, 250, 10);  // tag 4 takes every optional level
  ASSERT_TRUE(s.connect().ok());
  const std::vector<std::string> controller = {"HSI", "DeltaV Network 1",
                                               "Controller - NDB_E000PK0000"};
  // browse_path takes plain folder names; each returned entry gives the browse name and a path id
  // in which the slash inside the name is doubled.
  const auto listing = s.browse_path(controller).value();
  const DaBrowseEntry io{"I/O - Assigned",
                         "/HSI/DeltaV Network 1/Controller - NDB_E000PK0000/I//O - Assigned"};
  EXPECT_NE(std::find(listing.branches.begin(), listing.branches.end(), io),
            listing.branches.end());
  ASSERT_TRUE(s.browse_down("I/O - Assigned").ok());
  // Browse steps take the undoubled name, so the doubled form is unknown and fails with the
  // access-path error.
  const auto bad = s.browse_down("I//O Charm Card - NDB_E000CIOC0000");
  EXPECT_EQ(bad.error(),
            DaError::com(0xC004000Au, "ChangeBrowsePosition('I//O Charm Card - NDB_E000CIOC0000')",
                         "The item's access path is not known to the server"));
  // These steps reach the PV folder of tag 4, whose only leaf is Value carrying the tag's item id.
  for (const char* step : {"I/O Charm Card - NDB_E000CIOC0000", "CHARMs", "Charm - CHM1-03",
                           "Device", "30FT0002", "Param", "PV"}) {
    ASSERT_TRUE(s.browse_down(step).ok()) << step;
  }
  const auto pv = s.browse_children().value();
  EXPECT_TRUE(pv.branches.empty());
  EXPECT_EQ(pv.leaves,
            (std::vector<DaBrowseEntry>{{"Value", std::string(s.tree().tag(4).item_id)}}));
  // Up one level at a time; at the root up changes nothing.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.browse_up().ok());
  // Twenty steps up exceed the eleven folder levels walked down, so the position ends at the root,
  // whose one branch is HSI.
  const auto root = s.browse_children().value();
  EXPECT_EQ(root.branches, (std::vector<DaBrowseEntry>{{"HSI", "/HSI"}}));
}

TEST(LoadSimSource, FactoryUsesOneDynamicTagInTen) {
  // Builds a factory for 25 tags with interval 10; the source it makes starts disconnected.
  auto factory = make_loadsim_source(25, 3, 10);
  auto source = factory();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->describe(), "load simulator (25 tags)");
  EXPECT_FALSE(source->is_connected());
  // The cast is needed to reach tree(), which is called here as a member of LoadSimDaSource.
  const auto& tree = static_cast<LoadSimDaSource&>(*source).tree();
  // Among the 25 tags, only 0, 10 and 20 are dynamic.
  for (std::size_t g = 0; g < tree.tag_count(); ++g) EXPECT_EQ(tree.tag(g).dynamic, g % 10 == 0);
}

}  // namespace
}  // namespace korvo
