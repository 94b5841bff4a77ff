// Storing DA listings in the browse cache.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "nodemanager/browse_cache.h"
#include "support.h"

namespace korvo {
namespace {

using Path = std::vector<std::string>;

DaNodeInfo info(const BrowseCacheContents& c, std::string_view id) {
  auto i = c.node_info(id);
  EXPECT_TRUE(i.has_value()) << id;
  return i.value_or(DaNodeInfo{});
}

TEST(UpdateBrowseCache, KindsNamesParentsAndPaths) {
  BrowseCacheContents c;
  const Instant t0 = MonoClock::now();
  const DaBrowseResult root{{{"Area", "P.Area"}, {"Unit", "P.Unit"}}, {{"Temp", "P.Temp"}}};
  update_browse_cache(c, "", {}, root, t0);
  EXPECT_EQ(info(c, "P.Area"), (DaNodeInfo{"Area", "", Path{"Area"}, std::nullopt, false}));
  EXPECT_EQ(info(c, "P.Temp"), (DaNodeInfo{"Temp", "", Path{}, std::nullopt, true}));
  ASSERT_TRUE(c.listing("").has_value());
  EXPECT_EQ(c.listing("")->listing->to_result(), root);
  EXPECT_EQ(c.listing("")->browsed_at, t0);
  const auto first_root_listing = c.listing("")->listing;

  // One level down.
  ASSERT_TRUE(c.set_attributes("P.Temp", ItemAttributes::of(3, 5)));
  EXPECT_FALSE(c.set_attributes("P.Nothing", ItemAttributes::of(3, 5)));  // never adds
  const Instant t1 = t0 + std::chrono::seconds(1);
  update_browse_cache(
      c, "P.Area", Path{"Area"},
      DaBrowseResult{{{"Line", "P.Area.Line"}}, {{"Temp2", "P.Temp"}, {"Unit", "P.Unit"}}}, t1);
  // A branch listed as a leaf stays a branch and keeps its path; names and
  // parents follow the latest listing.
  EXPECT_EQ(info(c, "P.Unit"), (DaNodeInfo{"Unit", "P.Area", Path{"Unit"}, std::nullopt, false}));
  // A known leaf keeps its attributes.
  EXPECT_EQ(info(c, "P.Temp"),
            (DaNodeInfo{"Temp2", "P.Area", Path{}, ItemAttributes::of(3, 5), true}));
  EXPECT_EQ(info(c, "P.Area.Line"),
            (DaNodeInfo{"Line", "P.Area", Path{"Area", "Line"}, std::nullopt, false}));
  EXPECT_EQ(c.listing("P.Area")->browsed_at, t1);
  EXPECT_EQ(c.node_count(), 4u);

  // A leaf listed later as a branch becomes one, under the path it was
  // browsed with.
  update_browse_cache(c, "P.Area.Line", Path{"Area", "Line"}, DaBrowseResult{{{"T", "P.Temp"}}, {}},
                      t1);
  EXPECT_EQ(info(c, "P.Temp"), (DaNodeInfo{"T", "P.Area.Line", Path{"Area", "Line", "T"},
                                           ItemAttributes::of(3, 5), false}));

  // A listing taken out earlier keeps the names it was stored with.
  EXPECT_EQ(first_root_listing->to_result(), root);

  // A new listing replaces the old one; Rebrowse drops listings, not nodes.
  update_browse_cache(c, "", {}, DaBrowseResult{{}, {{"X", "P.X"}}}, t1);
  EXPECT_EQ(c.listing("")->listing->to_result(), (DaBrowseResult{{}, {{"X", "P.X"}}}));
  c.clear_branches();
  EXPECT_FALSE(c.listing("").has_value());
  EXPECT_FALSE(c.listing("P.Area").has_value());
  EXPECT_EQ(c.listing_count(), 0u);
  EXPECT_EQ(c.node_count(), 5u);
  EXPECT_FALSE(info(c, "P.Area").is_leaf);
}

// A listing held elsewhere (a continuation point) outlives the cache: its
// names are in the cache's memory, which it keeps alive.
TEST(UpdateBrowseCache, ListingOutlivesTheCache) {
  const std::string long_name(100, 'n');
  std::shared_ptr<const BranchListing> kept;
  {
    BrowseCacheContents c;
    kept = update_browse_cache(
        c, "", {}, DaBrowseResult{{{long_name, std::string(200, 'b')}}, {{"Leaf name", "P.L"}}},
        MonoClock::now());
  }
  EXPECT_EQ(kept->branch(0).name, long_name);
  EXPECT_EQ(kept->leaf(0).name, "Leaf name");
}

// is_branch answers from the index of branch ids: every branch (also one
// first listed as a leaf, and past the index's growth) and nothing else;
// ids of every length up to 100 bytes, each hashed in its own way.
TEST(UpdateBrowseCache, IsBranchThroughGrowth) {
  BrowseCacheContents c;
  EXPECT_FALSE(c.is_branch("P.Area"));  // empty index
  const auto id = [](char kind, int i) {
    return fmt::format("P.{}{}{}", std::string(static_cast<std::size_t>(i % 97), '.'), kind, i);
  };
  DaBrowseResult many;
  for (int i = 0; i < 3000; ++i) {
    many.branches.push_back({fmt::format("B{}", i), id('B', i)});
    many.leaves.push_back({fmt::format("L{}", i), id('L', i)});
  }
  update_browse_cache(c, "", {}, many, MonoClock::now());
  // A leaf listed again as a branch becomes one.
  update_browse_cache(c, id('B', 0), Path{"B0"}, DaBrowseResult{{{"L7", id('L', 7)}}, {}},
                      MonoClock::now());
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(c.is_branch(id('B', i))) << i;
    ASSERT_EQ(c.is_branch(id('L', i)), i == 7) << i;
    ASSERT_FALSE(c.is_branch(id('X', i))) << i;
    ASSERT_FALSE(c.is_branch(id('B', i) + "x")) << i;
  }
}

// Ids whose hashes collide (forced here) share a fingerprint: the index
// tells them apart by their text.
TEST(UpdateBrowseCache, BranchIndexTellsCollidingIdsApart) {
  const std::string a = "P.A", b = "P.B";
  BranchIndex index;
  const std::size_t hash = BranchIndex::hash(a);
  index.insert(a, hash);
  EXPECT_TRUE(index.contains("P.A", hash));
  EXPECT_FALSE(index.contains("P.B", hash));
  index.insert(b, hash);
  index.insert(a, hash);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_TRUE(index.contains("P.B", hash));
  EXPECT_FALSE(index.contains("P.C", hash));
  EXPECT_FALSE(index.contains("", hash));
}

TEST(UpdateBrowseCache, BranchIdNamingNoNode) {
  // A listing stored under an id that no listing named (not the bridge's
  // own way, but the cache must stay sound).
  BrowseCacheContents c;
  update_browse_cache(c, "Elsewhere", Path{"A", "B"}, DaBrowseResult{{{"C", "X.C"}}, {}},
                      Instant());
  EXPECT_EQ(info(c, "X.C"),
            (DaNodeInfo{"C", "Elsewhere", Path{"A", "B", "C"}, std::nullopt, false}));
  EXPECT_TRUE(c.listing("Elsewhere").has_value());
  EXPECT_EQ(c.find_node("Elsewhere"), nullptr);
}

// A branch looked up once before its DA browse is stored as by its id and
// the path it was asked with, also when a later listing renamed it on the
// way (its path then changes, the asked one does not); the update returns
// the stored listing.
TEST(UpdateBrowseCache, BranchFoundBeforeItsBrowseStoresAsByIdAndPath) {
  const auto prepare = [](BrowseCacheContents& c) {
    update_browse_cache(c, "", {}, DaBrowseResult{{{"Area", "P.Area"}}, {{"T", "P.T"}}}, Instant());
    update_browse_cache(c, "P.Area", Path{"Area"}, DaBrowseResult{{{"Line", "P.Area.Line"}}, {}},
                        Instant());
  };
  const DaBrowseResult answer{{{"Sub", "P.Sub"}, {"Area", "P.Area"}}, {{"T", "P.T"}, {"N", "P.N"}}};
  struct Case {
    std::string id;
    Path asked;  // the path as found
  };
  for (const Case& k : {Case{"", {}}, Case{"P.Area.Line", {"Area", "Line"}},
                        Case{"P.Area", {"Area"}}, Case{"P.T", {}}, Case{"Nowhere", {}}}) {
    SCOPED_TRACE(k.id);
    BrowseCacheContents by_ref, by_path;
    prepare(by_ref);
    prepare(by_path);
    const BranchRef found = by_ref.find_branch(k.id);
    EXPECT_EQ(found.path(), k.asked);
    // Renamed between the lookup and the answer.
    for (auto* c : {&by_ref, &by_path}) {
      update_browse_cache(*c, "", {}, DaBrowseResult{{{"Area2", "P.Area"}}, {{"T", "P.T"}}},
                          Instant());
    }
    const Instant t = Instant() + std::chrono::seconds(5);
    const auto stored = update_browse_cache(by_ref, found, k.id, answer, t);
    update_browse_cache(by_path, k.id, k.asked, answer, t);
    ASSERT_TRUE(by_ref.listing(k.id).has_value());
    EXPECT_EQ(by_ref.listing(k.id)->listing, stored);
    EXPECT_EQ(by_ref.listing(by_ref.find_branch(k.id))->listing, stored);
    EXPECT_EQ(stored->to_result(), answer);
    for (const std::string id : {"P.Sub", "P.Area", "P.T", "P.N", "P.Area.Line"}) {
      EXPECT_EQ(by_ref.node_info(id), by_path.node_info(id)) << id;
    }
    EXPECT_EQ(by_ref.node_count(), by_path.node_count());
  }
}

}  // namespace
}  // namespace korvo
