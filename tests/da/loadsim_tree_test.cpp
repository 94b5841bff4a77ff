/*
 * Checks the generated folder tree behind the load simulator: the item ids it builds, how depth
 * and path length are clamped, and lookups by id, by path id and by child name. A tree is built
 * from tag count, depth, path length and dynamic interval. Each tag's item id is the slash-doubled
 * path id of its leaf folder plus "/Value". Folder names are kept undoubled for browsing, while
 * path ids double every slash inside a name. split_path_id reverses that encoding so that each id
 * can be walked back from the root.
 */
#include "da/loadsim_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvo {
namespace {

// Splits a path id into its segments, undoing the slash doubling (no generated
// segment starts with a slash, so a single slash always separates).
std::vector<std::string> split_path_id(std::string_view id) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < id.size()) {
    // Every segment, the first included, must start with a single slash.
    EXPECT_EQ(id[i], '/') << id;
    ++i;
    std::string seg;
    while (i < id.size()) {
      // A doubled slash is one literal slash inside the segment and a single slash ends it, so
      // "/I//O - Assigned" yields the one segment "I/O - Assigned".
      if (id[i] == '/') {
        if (i + 1 < id.size() && id[i + 1] == '/') {
          seg += '/';
          i += 2;
          continue;
        }
        break;
      }
      seg += id[i++];
    }
    out.push_back(seg);
  }
  return out;
}

TEST(LoadSimPathId, DoublesEverySlashInsideASegment) {
  struct Case {
    std::vector<std::string> segments;
    std::string expected;
  };
  // One slash goes before each segment and every slash inside a segment is doubled; no segments
  // gives the empty id. In the last case "a//b" becomes "a////b" and "/" becomes "//", giving
  // "/a////b" + "/" + "//".
  const Case cases[] = {
      {{}, ""},
      {{"HSI"}, "/HSI"},
      {{"HSI", "PV"}, "/HSI/PV"},
      {{"I/O - Assigned"}, "/I//O - Assigned"},
      {{"a//b", "/"}, "/a////b///"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_id(c.segments), c.expected);
}

TEST(LoadSimTree, GeneratesTheDocumentedIds) {
  struct Case {
    std::uint64_t depth, path_len, tag;
    std::string expected;
  };
  // This is the prefix of tag 3's id at depth 11. The X run fills it so the whole id is exactly
  // 250 characters, 31 being the length of "/device_specific_status_1/Value".
  const std::string lengthened_3 = "/HSI/DeltaV Network 1/Controller - NDB_E000PK0000/30LT0001-";
  const Case cases[] = {
      {11, 250, 0, "/HSI/Controller - NDB_E000PK0000/30FV0000/PV/Value"},
      {11, 250, 4,
       "/HSI/DeltaV Network 1/Controller - NDB_E000PK0000/I//O - Assigned/I//O Charm Card - "
       "NDB_E000CIOC0000/CHARMs/Charm - CHM1-03/Device/30FT0002/Param/PV/Value"},
      {11, 250, 3,
       lengthened_3 + std::string(250 - lengthened_3.size() - 31, 'X') +
           "/device_specific_status_1/Value"},
      {4, 60, 2, "/HSI/Controller - NDB_E000PK0000/30TT0001-XXXXX/PV/Value"},
      // Its budget is 0: the base path is already longer than 60.
      {4, 60, 3, "/HSI/Controller - NDB_E000PK0000/30LT0001/device_specific_status_1/Value"},
      // Tag names: area, kind prefix and number.
      {4, 60, 1, "/HSI/Controller - NDB_E000PK0000/30PT0000/device_specific_status_1/Value"},
      {4, 60, 12345, "/HSI/Controller - NDB_E000PK0006/64FV6172/device_specific_status_1/Value"},
      {4, 60, 50001, "/HSI/Controller - NDB_E001PK0025/50PT5000/device_specific_status_1/Value"},
  };
  for (const auto& c : cases) {
    // Only tag + 1 tags are generated per case, the fewest that contain the tag.
    LoadSimTree tree(c.tag + 1, c.depth, c.path_len, 10);
    EXPECT_EQ(tree.tag(c.tag).item_id, c.expected) << "tag " << c.tag;
  }
  LoadSimTree tree(4, 11, 250, 10);
  // Padding reaches the path length exactly.
  EXPECT_EQ(tree.tag(3).item_id.size(), 250u);
}

TEST(LoadSimTree, ClampsDepthAndPathLength) {
  const std::uint64_t n = 400;
  struct Case {
    std::uint64_t depth, len, same_depth, same_len;
  };
  // Each pair must give identical ids for all 400 tags. Depth is held to 4..11, so 12 and 1000 act
  // as 11, and 0 and 3 act as 4. At depth 8, length 10 acts like 60 and length 0 like 59.
  const Case cases[] = {{12, 250, 11, 250}, {1000, 250, 11, 250}, {0, 250, 4, 250},
                        {4, 250, 3, 250},   {8, 10, 8, 60},       {8, 0, 8, 59}};
  for (const auto& c : cases) {
    LoadSimTree a(n, c.depth, c.len, 10), b(n, c.same_depth, c.same_len, 10);
    for (std::size_t g = 0; g < n; ++g) {
      ASSERT_EQ(a.tag(g).item_id, b.tag(g).item_id) << c.depth << "/" << c.len << " tag " << g;
    }
  }
}

// Properties every generated tree keeps, checked tag by tag over a few
// thousand tags for several shapes.
TEST(LoadSimTree, EveryTagIsFoundByIdAndByBrowsing) {
  struct Case {
    std::uint64_t tags, depth, len;
  };
  const Case cases[] = {{2500, 11, 250}, {2500, 4, 60}, {1200, 7, 120}, {600, 5, 61}};
  for (const auto& c : cases) {
    LoadSimTree tree(c.tags, c.depth, c.len, 10);
    ASSERT_EQ(tree.tag_count(), c.tags);
    // Each tag's id must look itself up, and walking its segments from the root must end in a
    // folder whose leaves include the tag.
    for (std::uint32_t g = 0; g < c.tags; ++g) {
      const LoadSimTag& tag = tree.tag(g);
      SCOPED_TRACE(std::string(tag.item_id));
      EXPECT_EQ(tree.find_tag(tag.item_id), g);
      // Kinds cycle every 5 tags; with interval 10, every tenth tag is dynamic.
      EXPECT_EQ(tag.kind, g % 5);
      EXPECT_EQ(tag.dynamic, g % 10 == 0);
      // Only tags with g % 4 == 3 that actually got X padding are held to the exact length; where
      // the base path is already too long, no padding occurs.
      if (g % 4 == 3 && tag.item_id.find('X') != std::string_view::npos) {
        EXPECT_EQ(tag.item_id.size(), c.len);
      }
      auto segments = split_path_id(tag.item_id);
      // The shortest id is HSI, a controller, a tag, PV or device_specific_status_1, and Value,
      // e.g. tag 0 at depth 11.
      ASSERT_GE(segments.size(), 5u);
      EXPECT_EQ(segments.back(), "Value");
      segments.pop_back();
      // Once Value is removed, the folder count never exceeds the depth clamped to 4..11.
      EXPECT_LE(segments.size(), std::clamp<std::uint64_t>(c.depth, 4, 11));
      EXPECT_EQ(segments.front(), "HSI");
      // Even tags end in PV and odd ones in device_specific_status_1.
      EXPECT_EQ(segments.back(), g % 2 == 0 ? "PV" : "device_specific_status_1");

      // find_child takes undoubled names, so the split segments are used as they are.
      auto folder = LoadSimTree::kRoot;
      for (const auto& s : segments) {
        folder = tree.find_child(folder, s);
        ASSERT_NE(folder, LoadSimTree::kNone) << s;
        EXPECT_EQ(tree.folder_name(folder), s);
      }
      // The leaf folder's path id plus "/Value" rebuilds the item id, and find_folder inverts
      // folder_path_id.
      EXPECT_EQ(std::string(tree.folder_path_id(folder)) + "/Value", tag.item_id);
      EXPECT_EQ(tree.find_folder(tree.folder_path_id(folder)), folder);
      const auto leaves = tree.leaves(folder);
      EXPECT_NE(std::find(leaves.begin(), leaves.end(), g), leaves.end());
    }
    // Children are in byte order of their names; leaves in tag order.
    for (std::uint32_t f = 0; f < tree.folder_count(); ++f) {
      const auto kids = tree.children(f);
      for (std::size_t i = 1; i < kids.size(); ++i) {
        // EXPECT_LT also rules out two siblings with the same name.
        EXPECT_LT(tree.folder_name(kids[i - 1]), tree.folder_name(kids[i]));
      }
      const auto leaves = tree.leaves(f);
      EXPECT_TRUE(std::is_sorted(leaves.begin(), leaves.end()));
    }
    const auto root = tree.children(LoadSimTree::kRoot);
    // In every shape the root has exactly one child, HSI, and the empty path id names the root.
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(tree.folder_name(root[0]), "HSI");
    EXPECT_EQ(tree.find_folder(""), LoadSimTree::kRoot);
  }
}

TEST(LoadSimTree, LookupsAreExact) {
  // Interval 0 makes no tag dynamic; the lookups below must match byte for byte.
  LoadSimTree tree(10, 11, 250, 0);
  const std::string id(tree.tag(0).item_id);
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A change of case, a prefix one character short and the empty id all miss.
  EXPECT_EQ(tree.find_tag(upper), LoadSimTree::kNone);
  EXPECT_EQ(tree.find_tag(id.substr(0, id.size() - 1)), LoadSimTree::kNone);
  EXPECT_EQ(tree.find_tag(""), LoadSimTree::kNone);
  EXPECT_FALSE(tree.tag(0).dynamic);  // interval 0: no dynamic tags

  const auto hsi = tree.find_child(LoadSimTree::kRoot, "HSI");
  ASSERT_NE(hsi, LoadSimTree::kNone);
  // Child names are matched case-sensitively and in full.
  EXPECT_EQ(tree.find_child(LoadSimTree::kRoot, "hsi"), LoadSimTree::kNone);
  EXPECT_EQ(tree.find_child(LoadSimTree::kRoot, "HS"), LoadSimTree::kNone);
  EXPECT_EQ(tree.folder_path_id(hsi), "/HSI");
}

TEST(LoadSimTree, SlashNamesAreBrowsedUndoubledAndIdentifiedDoubled) {
  LoadSimTree tree(5, 11, 250, 10);  // tag 4 takes every optional level
  auto f = tree.find_child(LoadSimTree::kRoot, "HSI");
  f = tree.find_child(f, "DeltaV Network 1");
  f = tree.find_child(f, "Controller - NDB_E000PK0000");
  ASSERT_NE(f, LoadSimTree::kNone);
  // Children are keyed by their real name, so the doubled form used in path ids is not found.
  EXPECT_EQ(tree.find_child(f, "I//O - Assigned"), LoadSimTree::kNone);
  const auto io = tree.find_child(f, "I/O - Assigned");
  ASSERT_NE(io, LoadSimTree::kNone);
  EXPECT_EQ(tree.folder_name(io), "I/O - Assigned");
  // Only the path id doubles the slash; the folder name keeps the single one.
  EXPECT_EQ(tree.folder_path_id(io),
            "/HSI/DeltaV Network 1/Controller - NDB_E000PK0000/I//O - Assigned");
}

TEST(LoadSimTree, EmptyTreeHasOnlyTheRoot) {
  LoadSimTree tree(0, 11, 250, 10);
  EXPECT_EQ(tree.tag_count(), 0u);
  // With no tags, the tree still holds the root folder, which counts as one.
  EXPECT_EQ(tree.folder_count(), 1u);
  EXPECT_TRUE(tree.children(LoadSimTree::kRoot).empty());
  EXPECT_TRUE(tree.leaves(LoadSimTree::kRoot).empty());
}

}  // namespace
}  // namespace korvo
