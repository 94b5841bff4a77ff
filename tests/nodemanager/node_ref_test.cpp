// Parsing node ids of the bridge namespace, and building them back.

#include <gtest/gtest.h>

#include "nodemanager/node_ref.h"
#include "opcua/ns0_ids.h"
#include "support.h"

namespace korvo {
namespace {

using namespace node_ref;

// Namespace index of the bridge, used both for parsing and for building ids back.
constexpr std::uint16_t kNs = 2;

// Holds one alias folder with one alias item for PLC.Temp, plus a cache where PLC.Area and
// PLC.Both are branches, PLC.Leaf is a leaf, and "@rootx" is a DA leaf whose id starts like a
// reserved word.
struct Fixture {
  Fixture() {
    aliases = new_alias_table("Aliases");
    aliases.folders.emplace(
        "@alias/Area1",
        korvo::AliasFolder{"Area1", {}, {"@alias/Area1/Temp"}, std::string("@alias")});
    aliases.aliases.emplace("@alias/Area1/Temp",
                            korvo::AliasItem{"Temp", "PLC.Temp", "@alias/Area1"});
    // The second listing names PLC.Both as a leaf, but PLC.Both stays a branch.
    cache.write([](BrowseCacheContents& c) {
      update_browse_cache(
          c, "", {},
          DaBrowseResult{{{"Area", "PLC.Area"}, {"Both", "PLC.Both"}}, {{"Leaf", "PLC.Leaf"}}},
          Instant());
      // Listed as a leaf later: stays a branch.
      update_browse_cache(c, "PLC.Area", std::vector<std::string>{"Area"},
                          DaBrowseResult{{}, {{"Both", "PLC.Both"}, {"@rootx", "@rootx"}}},
                          Instant());
    });
  }
  NodeRefScope scope() const { return {kNs, aliases, cache}; }
  AliasTable aliases;
  BrowseCache cache;
};

// Each case gives an id, the ref it must parse to, and, where building it back normalises the
// text, the canonical id.
TEST(ParseNodeId, EveryForm) {
  Fixture f;
  // A 70,000-byte id still parses as a DA item, so no length limit applies.
  const std::string too_long(70000, 'x');
  struct Case {
    opcua::NodeId id;
    NodeRef expected;
    std::string canonical;  // the id text built back; empty: same as given
  };
  // Only id 85 of namespace 0 is known, and other namespaces and non-string ids are Unknown.
  // Reserved words match exactly and case-sensitively. Session numbers accept a leading + or zeros
  // up to 4294967295; for example "@sessions/+01/LastRequestTime" gives session 1 and builds back
  // as "@sessions/1/LastRequestTime". Words such as "@rootx" fall through to DA ids, which are
  // branches only when the cache knows them as such.
  const std::vector<Case> cases = {
      {opcua::NodeId(0, 85), ObjectsFolder{}, ""},
      {opcua::NodeId(0, 84), Unknown{}, ""},
      {opcua::NodeId(0, "@root"), Unknown{}, ""},
      {opcua::NodeId(3, "@root"), Unknown{}, ""},
      {opcua::NodeId(kNs, 85), Unknown{}, ""},
      {opcua::NodeId(kNs, opcua::Guid{}), Unknown{}, ""},
      {opcua::NodeId(kNs, opcua::ByteString("@root")), Unknown{}, ""},
      {opcua::NodeId(kNs, opcua::String::null()), Unknown{}, ""},
      {opcua::NodeId(kNs, "@root"), Root{}, ""},
      {opcua::NodeId(kNs, "@diag"), DiagFolder{}, ""},
      {opcua::NodeId(kNs, "@sessions"), SessionsFolder{}, ""},
      {opcua::NodeId(kNs, "@diag/Rebrowse"), RebrowseMethod{}, ""},
      {opcua::NodeId(kNs, "@diag/rebrowse"), DiagVariable{"rebrowse"}, ""},
      {opcua::NodeId(kNs, "@diag/PollCount"), DiagVariable{"PollCount"}, ""},
      {opcua::NodeId(kNs, "@diag/"), DiagVariable{""}, ""},
      {opcua::NodeId(kNs, "@diag/a/b"), DiagVariable{"a/b"}, ""},
      {opcua::NodeId(kNs, "@sessions/7"), SessionFolder{7}, ""},
      {opcua::NodeId(kNs, "@sessions/+7"), SessionFolder{7}, "@sessions/7"},
      {opcua::NodeId(kNs, "@sessions/007"), SessionFolder{7}, "@sessions/7"},
      {opcua::NodeId(kNs, "@sessions/0"), SessionFolder{0}, ""},
      {opcua::NodeId(kNs, "@sessions/4294967295/User"), SessionVariable{4294967295u, "User"}, ""},
      {opcua::NodeId(kNs, "@sessions/+01/LastRequestTime"), SessionVariable{1, "LastRequestTime"},
       "@sessions/1/LastRequestTime"},
      {opcua::NodeId(kNs, "@sessions/"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/x"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/+"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/-7"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/4294967296"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/99999999999999999999999"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/7/"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/7/user"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/7/User/"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/7/User/x"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@sessions/ 7"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@alias"), node_ref::AliasFolder{"@alias"}, ""},
      {opcua::NodeId(kNs, "@alias/Area1"), node_ref::AliasFolder{"@alias/Area1"}, ""},
      {opcua::NodeId(kNs, "@alias/Area1/Temp"),
       node_ref::AliasItem{"@alias/Area1/Temp", "PLC.Temp", "Temp"}, ""},
      {opcua::NodeId(kNs, "@alias/Area2"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@alias/"), Unknown{}, ""},
      {opcua::NodeId(kNs, "@aliasx"), DaItem{"@aliasx"}, ""},
      {opcua::NodeId(kNs, "@rootx"), DaItem{"@rootx"}, ""},
      {opcua::NodeId(kNs, "@sessionsx"), DaItem{"@sessionsx"}, ""},
      {opcua::NodeId(kNs, "@diagx"), DaItem{"@diagx"}, ""},
      {opcua::NodeId(kNs, ""), DaItem{""}, ""},
      {opcua::NodeId(kNs, "PLC.Area"), DaBranch{"PLC.Area"}, ""},
      {opcua::NodeId(kNs, "PLC.Both"), DaBranch{"PLC.Both"}, ""},
      {opcua::NodeId(kNs, "PLC.Leaf"), DaItem{"PLC.Leaf"}, ""},
      {opcua::NodeId(kNs, "PLC.Never.Browsed"), DaItem{"PLC.Never.Browsed"}, ""},
      {opcua::NodeId(kNs, too_long), DaItem{too_long}, ""},
  };
  // Pointers to every case id are kept for the batch form below.
  std::vector<const opcua::NodeId*> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.to_string().substr(0, 80));
    all.push_back(&c.id);
    const NodeRef ref = parse_node_id(f.scope(), c.id);
    EXPECT_EQ(ref, c.expected);
    // An Unknown ref builds back to a null node id.
    if (std::holds_alternative<Unknown>(ref)) {
      EXPECT_TRUE(node_id_of(ref, kNs).is_null());
      continue;
    }
    // Built back: the canonical form, which parses to the same ref.
    const opcua::NodeId back = node_id_of(ref, kNs);
    // The Objects folder is rebuilt in namespace 0 rather than in kNs.
    if (!std::holds_alternative<ObjectsFolder>(ref)) {
      EXPECT_EQ(back, opcua::NodeId(kNs, c.canonical.empty() ? std::string(c.id.string().view())
                                                             : c.canonical));
    } else {
      EXPECT_EQ(back, opcua::NodeId(0, 85));
    }
    // The rebuilt id must parse to the same ref, so the round trip is stable.
    EXPECT_EQ(parse_node_id(f.scope(), back), ref);
  }
  // The batch form gives the same answers.
  std::vector<NodeRef> batch;
  // parse_node_ids fills batch with one ref per id, in the same order.
  parse_node_ids(f.scope(), all, batch);
  ASSERT_EQ(batch.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(batch[i], cases[i].expected) << i;
  // So does the taking form, which empties only the ids whose text went
  // into a DA reference.
  std::vector<opcua::NodeId> taken;
  for (const auto& c : cases) taken.push_back(c.id);
  std::vector<opcua::NodeId*> taken_ptrs;
  for (auto& id : taken) taken_ptrs.push_back(&id);
  // The taking form moves a DA id's text into its ref, leaving a null string id in kNs, and leaves
  // every other id unchanged.
  parse_node_ids_taking(f.scope(), taken_ptrs, batch);
  ASSERT_EQ(batch.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(batch[i], cases[i].expected) << i;
    const bool da =
        std::holds_alternative<DaItem>(batch[i]) || std::holds_alternative<DaBranch>(batch[i]);
    EXPECT_EQ(taken[i], da ? opcua::NodeId(kNs, opcua::String::null()) : cases[i].id) << i;
  }
}

// Every name in kSessionVariables round-trips through session_variable_id. Other names, including
// case variants and the empty name, give Unknown.
TEST(ParseNodeId, EverySessionFieldAndNoOther) {
  Fixture f;
  for (const auto field : kSessionVariables) {
    const opcua::NodeId id(kNs, session_variable_id(3, field));
    EXPECT_EQ(parse_node_id(f.scope(), id), NodeRef(SessionVariable{3, std::string(field)}));
  }
  for (const char* other : {"ClientConnectionTimes", "Session", "sessionid", ""}) {
    EXPECT_EQ(parse_node_id(f.scope(), opcua::NodeId(kNs, session_variable_id(3, other))),
              NodeRef(Unknown{}))
        << other;
  }
}

// clear_branches drops listings, but the branch index still reports PLC.Area as a branch.
TEST(ParseNodeId, BranchStaysBranchAfterRebrowse) {
  Fixture f;
  f.cache.write([](BrowseCacheContents& c) { c.clear_branches(); });
  EXPECT_EQ(parse_node_id(f.scope(), opcua::NodeId(kNs, "PLC.Area")),
            NodeRef(DaBranch{"PLC.Area"}));
}

}  // namespace
}  // namespace korvo
