// Attribute answers of everything the manager answers without the DA worker.

#include <gtest/gtest.h>

#include <set>

#include "opcua/ns0_ids.h"
#include "opcua/status_codes.h"
#include "support.h"

namespace korvo {
namespace {

using namespace node_ref;
using opcua::AttributeId;
using opcua::DataValue;
using opcua::Variant;
using test::FakeView;
using test::ManagerFixture;

// Turns the enum into the raw attribute number that own_node_attribute takes.
constexpr std::uint32_t id(AttributeId a) {
  return static_cast<std::uint32_t>(a);
}

// Builds by hand what load_aliases would make from one row "T,P.T,F". The folder record, the
// root's child_folders list and the alias entry must all agree for browsing to find T.
AliasTable one_alias() {
  auto t = new_alias_table("Aliases");
  t.folders.emplace("@alias/F", korvo::AliasFolder{"F", {}, {"@alias/F/T"}, std::string("@alias")});
  t.folders.at("@alias").child_folders.push_back("@alias/F");
  t.aliases.emplace("@alias/F/T", korvo::AliasItem{"T", "P.T", "@alias/F"});
  return t;
}

// The manager has sampling rates 250 and 1000 ms, "." as its separator, and one alias. Session 5
// is registered, and the browse cache root holds branch Area (P.Area) and item Temp (P.Temp).
struct AttributeFixture : ::testing::Test {
  AttributeFixture() : m(test_config(), one_alias()) {
    session = test::live_session(
        5, {"sess", "client", "urn:c", "urn:p", "opc.tcp://h:1/", "None", "None"});
    ctx = test::context_of(view, session);
    // Registering session 5 is what makes SessionFolder{5} and its variables known; session 6
    // never is.
    m.manager->note_session_activity(ctx);
    // The "" key is the cache root. The names Area and Temp answered for P.Area and P.Temp come
    // from these entries.
    m.cache->write([&](BrowseCacheContents& c) {
      update_browse_cache(c, "", {}, DaBrowseResult{{{"Area", "P.Area"}}, {{"Temp", "P.Temp"}}},
                          m.long_ago());
    });
  }
  static DaConfig test_config() {
    DaConfig da = test::test_da_config();
    da.sampling_rates_ms = {250, 1000};
    da.flat_separator = ".";
    return da;
  }
  DataValue read(const NodeRef& ref, AttributeId a,
                 ItemAttributes attributes = ItemAttributes::unknown()) {
    return m.manager->own_node_attribute(ctx, ref, id(a), attributes);
  }
  // Any status other than Good fails the expectation, and a missing value turns into an empty
  // Variant, so a bad answer fails the comparison instead of throwing.
  Variant value(const NodeRef& ref, AttributeId a,
                ItemAttributes attributes = ItemAttributes::unknown()) {
    const DataValue dv = read(ref, a, attributes);
    EXPECT_EQ(dv.status_or_good(), opcua::status::Good);
    return dv.value.value_or(Variant());
  }

  ManagerFixture m;
  FakeView view;
  std::shared_ptr<opcua::Session> session;
  opcua::RequestContext ctx;
};

TEST_F(AttributeFixture, WhichAttributesEachKindAnswers) {
  // These are OPC UA attribute ids. Folders answer 1 to 7 plus 12 (EventNotifier). Variables add
  // Value through Historizing, without 16 (ArrayDimensions), plus 27 (AccessLevelEx). Methods add
  // 21 and 22 (Executable, UserExecutable).
  const std::set<std::uint32_t> folder = {1, 2, 3, 4, 5, 6, 7, 12};
  const std::set<std::uint32_t> variable = {1, 2, 3, 4, 5, 6, 7, 13, 14, 15, 17, 18, 19, 20, 27};
  const std::set<std::uint32_t> method = {1, 2, 3, 4, 5, 6, 7, 21, 22};
  const std::set<std::uint32_t> none;
  struct Row {
    NodeRef ref;
    const std::set<std::uint32_t>* valid;  // null: BadNodeIdUnknown for every attribute
    std::string node_id;
    std::int32_t node_class;
    std::string name;
  };
  // Node classes are OPC UA values: 1 Object, 2 Variable, 4 Method. P.Gone has no cache entry, so
  // its names fall back to the full id. The ObjectsFolder and the malformed or unregistered refs
  // belong to no node here.
  const std::vector<Row> rows = {
      {Root{}, &folder, "@root", 1, "OPC DA"},
      {DiagFolder{}, &folder, "@diag", 1, "_korvo"},
      {SessionsFolder{}, &folder, "@sessions", 1, "Sessions"},
      {SessionFolder{5}, &folder, "@sessions/5", 1, "Session 5"},
      {DaBranch{"P.Area"}, &folder, "P.Area", 1, "Area"},
      {DaBranch{"P.Gone"}, &folder, "P.Gone", 1, "P.Gone"},
      {node_ref::AliasFolder{"@alias"}, &folder, "@alias", 1, "Aliases"},
      {node_ref::AliasFolder{"@alias/F"}, &folder, "@alias/F", 1, "F"},
      {DiagVariable{"PollCount"}, &variable, "@diag/PollCount", 2, "PollCount"},
      {DiagVariable{"UaSessions"}, &variable, "@diag/UaSessions", 2, "UaSessions"},
      {SessionVariable{5, "User"}, &variable, "@sessions/5/User", 2, "User"},
      {DaItem{"P.Temp"}, &variable, "P.Temp", 2, "Temp"},
      {node_ref::AliasItem{"@alias/F/T", "P.T", "T"}, &variable, "@alias/F/T", 2, "T"},
      {RebrowseMethod{}, &method, "@diag/Rebrowse", 4, "Rebrowse"},
      {ObjectsFolder{}, nullptr, "", 0, ""},
      {Unknown{}, nullptr, "", 0, ""},
      {DiagVariable{"Nothing"}, nullptr, "", 0, ""},
      {DiagVariable{""}, nullptr, "", 0, ""},
      {DiagVariable{"a/b"}, nullptr, "", 0, ""},
      {SessionFolder{6}, nullptr, "", 0, ""},
      {SessionVariable{6, "User"}, nullptr, "", 0, ""},
  };
  std::vector<std::uint32_t> ids;
  // Ids 0 to 28, plus the largest uint32, also probe ids that no node class has.
  for (std::uint32_t a = 0; a <= 28; ++a) ids.push_back(a);
  ids.push_back(0xFFFFFFFFu);
  for (const auto& row : rows) {
    SCOPED_TRACE(node_id_text(row.ref) + " " + std::to_string(row.ref.index()));
    for (const auto a : ids) {
      const DataValue dv =
          m.manager->own_node_attribute(ctx, row.ref, a, ItemAttributes::unknown());
      // Unknown nodes give BadNodeIdUnknown for every id. Known nodes give Good only for ids in
      // their set. For example, Value (13) on a folder gives BadAttributeIdInvalid.
      const auto expected = row.valid == nullptr     ? opcua::status::BadNodeIdUnknown
                            : row.valid->contains(a) ? opcua::status::Good
                                                     : opcua::status::BadAttributeIdInvalid;
      EXPECT_EQ(dv.status_or_good(), expected) << "attribute " << a;
      if (expected == opcua::status::Good) {
        // Good answers carry the fixture's wall time as both timestamps, with no picoseconds.
        EXPECT_EQ(dv.source_timestamp, m.wall) << a;
        EXPECT_EQ(dv.server_timestamp, m.wall) << a;
        EXPECT_FALSE(dv.source_picoseconds || dv.server_picoseconds);
      } else {
        EXPECT_FALSE(dv.value.has_value());
      }
    }
    if (row.valid == nullptr) continue;
    // Every node id is a string id in namespace 2.
    EXPECT_EQ(value(row.ref, AttributeId::NodeId), Variant(opcua::NodeId(2, row.node_id)));
    EXPECT_EQ(value(row.ref, AttributeId::NodeClass), Variant(row.node_class));
    EXPECT_EQ(value(row.ref, AttributeId::BrowseName),
              Variant(opcua::QualifiedName(2, opcua::String(row.name))));
    // The session folder's display name adds the client name, so it is checked after the loop.
    if (!std::holds_alternative<SessionFolder>(row.ref)) {
      EXPECT_EQ(value(row.ref, AttributeId::DisplayName),
                Variant(opcua::LocalizedText(opcua::String(row.name))));
    }
    EXPECT_EQ(value(row.ref, AttributeId::WriteMask), Variant(std::uint32_t{0}));
    if (row.valid == &folder) {
      EXPECT_EQ(value(row.ref, AttributeId::EventNotifier), Variant(std::uint8_t{0}));
      EXPECT_EQ(value(row.ref, AttributeId::Description), Variant(opcua::LocalizedText("")));
    }
  }
  EXPECT_EQ(
      value(RebrowseMethod{}, AttributeId::Description),
      Variant(opcua::LocalizedText("Discard the browse cache and re-read the DA address space")));
  EXPECT_EQ(value(RebrowseMethod{}, AttributeId::Executable), Variant(true));
  EXPECT_EQ(value(SessionFolder{5}, AttributeId::DisplayName),
            Variant(opcua::LocalizedText("Session 5 (client)")));
}

TEST_F(AttributeFixture, DaVariableTypes) {
  struct Row {
    VarType vt;
    std::uint32_t scalar;
    std::uint32_t array;
    std::int32_t array_rank;
  };
  // Each row gives a VarType code, the DataType id expected for its scalar form, the id expected
  // for its array form (code OR 0x2000), and the array's ValueRank. Row 17 is the only one whose
  // array form takes a different type id (15) and stays scalar (-1). Unknown codes, even 0x0FFF,
  // give 24.
  const std::vector<Row> rows = {
      {2, 4, 4, 1},        {3, 6, 6, 1},    {10, 6, 6, 1},   {22, 6, 6, 1},   {4, 10, 10, 1},
      {5, 11, 11, 1},      {6, 11, 11, 1},  {14, 11, 11, 1}, {7, 13, 13, 1},  {8, 12, 12, 1},
      {11, 1, 1, 1},       {16, 2, 2, 1},   {17, 3, 15, -1}, {18, 5, 5, 1},   {19, 7, 7, 1},
      {23, 7, 7, 1},       {20, 8, 8, 1},   {21, 9, 9, 1},   {0, 24, 24, 1},  {1, 24, 24, 1},
      {9, 24, 24, 1},      {12, 24, 24, 1}, {13, 24, 24, 1}, {15, 24, 24, 1}, {24, 24, 24, 1},
      {0x0FFF, 24, 24, 1},
  };
  const NodeRef item = DaItem{"P.Temp"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.vt);
    // Scalar forms always have rank -1.
    EXPECT_EQ(da_value_type(r.vt), (DaValueType{r.scalar, -1}));
    EXPECT_EQ(da_value_type(static_cast<VarType>(r.vt | 0x2000)),
              (DaValueType{r.array, r.array_rank}));
    // The item node's DataType and ValueRank answers come from the attributes passed in, here the
    // array form.
    const auto attrs = ItemAttributes::of(1, static_cast<VarType>(r.vt | 0x2000));
    EXPECT_EQ(value(item, AttributeId::DataType, attrs), Variant(opcua::NodeId(0, r.array)));
    EXPECT_EQ(value(item, AttributeId::ValueRank, attrs), Variant(r.array_rank));
  }
  // Unknown attributes: BaseDataType, scalar, whatever type they carry.
  const ItemAttributes unknown{false, 3, 5};
  EXPECT_EQ(value(item, AttributeId::DataType, unknown), Variant(opcua::NodeId(0, 24)));
  EXPECT_EQ(value(item, AttributeId::ValueRank, unknown), Variant(std::int32_t{-1}));
  // Value is answered Good but empty for unknown attributes.
  EXPECT_EQ(value(item, AttributeId::Value, unknown), Variant());
}

TEST_F(AttributeFixture, AccessLevels) {
  struct Row {
    ItemAttributes attrs;
    bool allow_writes;
    std::uint8_t level;
  };
  // Level 3 is expected only when writes are allowed and the first field is 2 or 3. A first field
  // of 1, unknown attributes or disabled writes give 1.
  const std::vector<Row> rows = {
      {ItemAttributes::of(3, 5), true, 3},    {ItemAttributes::of(3, 5), false, 1},
      {ItemAttributes::of(2, 5), true, 3},    {ItemAttributes::of(1, 5), true, 1},
      {ItemAttributes{false, 3, 5}, true, 1},
  };
  for (const auto& r : rows) {
    DaConfig da = test_config();
    da.allow_writes = r.allow_writes;
    // allow_writes is read when the manager is built, so each row needs its own fixture.
    ManagerFixture f(da);
    for (const NodeRef& ref :
         {NodeRef(DaItem{"X"}), NodeRef(node_ref::AliasItem{"@alias/X", "X", "X"})}) {
      for (const auto a : {AttributeId::AccessLevel, AttributeId::UserAccessLevel}) {
        EXPECT_EQ(f.manager->own_node_attribute(ctx, ref, id(a), r.attrs).value, Variant(r.level));
      }
      // AccessLevelEx repeats the same level as a 32-bit value.
      EXPECT_EQ(
          f.manager->own_node_attribute(ctx, ref, id(AttributeId::AccessLevelEx), r.attrs).value,
          Variant(std::uint32_t{r.level}));
    }
  }
  // Diagnostics variables are always read-only: level 1.
  EXPECT_EQ(value(DiagVariable{"PollCount"}, AttributeId::AccessLevel), Variant(std::uint8_t{1}));
  EXPECT_EQ(value(DiagVariable{"PollCount"}, AttributeId::AccessLevelEx),
            Variant(std::uint32_t{1}));
}

TEST(MinimumSamplingInterval, FirstRate) {
  DaConfig da = test::test_da_config();
  // The first listed rate is the minimum sampling interval. An empty list gives 1000, and a first
  // rate of 0 is raised to 1 instead of passing on to 100.
  for (const auto& [rates, expected] : std::vector<std::pair<std::vector<std::uint32_t>, double>>{
           {{250, 1000}, 250}, {{}, 1000}, {{0, 100}, 1}, {{5000}, 5000}}) {
    da.sampling_rates_ms = rates;
    EXPECT_EQ(minimum_sampling_interval(da), expected);
    ManagerFixture f(da);
    FakeView view;
    const auto ctx = test::context_of(view, nullptr);
    // A DA item and a diagnostics variable report the same interval.
    for (const NodeRef& ref : {NodeRef(DaItem{"X"}), NodeRef(DiagVariable{"Connected"})}) {
      EXPECT_EQ(f.manager
                    ->own_node_attribute(ctx, ref, id(AttributeId::MinimumSamplingInterval),
                                         ItemAttributes::unknown())
                    .value,
                Variant(expected));
    }
  }
}

TEST(DaDisplayName, CacheThenSeparator) {
  struct Row {
    std::string separator;
    std::string id;
    std::string name;
  };
  // The cache entry wins whatever the separator, so Cached.Id shows as "Shown". Otherwise the text
  // after the last separator is the name: "a::b::c" gives "c", and a trailing separator gives "".
  // An empty separator, or an id without one, keeps the whole id.
  const std::vector<Row> rows = {
      {".", "Plant.Area.Temp", "Temp"}, {"", "Plant.Area.Temp", "Plant.Area.Temp"},
      {".", "Plant.Area.", ""},         {".", "NoSeparator", "NoSeparator"},
      {"::", "a::b::c", "c"},           {".", "Cached.Id", "Shown"},
      {"", "Cached.Id", "Shown"},
  };
  for (const auto& r : rows) {
    DaConfig da = test::test_da_config();
    da.flat_separator = r.separator;
    ManagerFixture f(da);
    f.cache->write([&](BrowseCacheContents& c) {
      update_browse_cache(c, "", {}, DaBrowseResult{{}, {{"Shown", "Cached.Id"}}}, f.long_ago());
    });
    EXPECT_EQ(f.manager->da_display_name(r.id), r.name) << r.id << " sep " << r.separator;
  }
}

TEST_F(AttributeFixture, DiagnosticsVariables) {
  m.status->write([](DaStatus& s) {
    s.PollCount = 42;
    s.ServerState = "Running";
  });
  std::size_t n = 0;
  // Each status entry must answer its own DataType id and the value in the snapshot.
  for (const auto& entry : da_status_values(m.status->snapshot())) {
    ++n;
    const NodeRef ref = DiagVariable{std::string(entry.name)};
    EXPECT_EQ(value(ref, AttributeId::DataType),
              Variant(opcua::NodeId(0, static_cast<std::uint32_t>(entry.type))))
        << entry.name;
    EXPECT_EQ(value(ref, AttributeId::Value), entry.value) << entry.name;
  }
  // This count ties the test to the number of status fields, so adding a field means updating it.
  EXPECT_EQ(n, 29u);
  EXPECT_EQ(value(DiagVariable{"PollCount"}, AttributeId::Value), Variant(std::uint64_t{42}));
  // PollCount's type id 9 goes with its uint64 value, and UaSessions' id 7 with its uint32 count.
  EXPECT_EQ(value(DiagVariable{"PollCount"}, AttributeId::DataType), Variant(opcua::NodeId(0, 9)));
  EXPECT_EQ(value(DiagVariable{"ServerState"}, AttributeId::Value), Variant("Running"));
  EXPECT_EQ(value(DiagVariable{"UaSessions"}, AttributeId::DataType), Variant(opcua::NodeId(0, 7)));
}

TEST_F(AttributeFixture, SessionCountsFreeBusyOrAbsent) {
  // Registering a second session makes UaSessions 2.
  auto other = test::live_session(9);
  m.manager->note_session_activity(test::context_of(view, other));
  EXPECT_EQ(value(DiagVariable{"UaSessions"}, AttributeId::Value), Variant(std::uint32_t{2}));

  // No subscription state: 0, and nothing stored.
  EXPECT_EQ(value(DiagVariable{"UaMonitoredItems"}, AttributeId::Value), Variant(std::uint32_t{0}));
  // Free: fresh counts, stored.
  view.counts[5] = {2, 7};
  // Counts are {subscriptions, monitored items} per session, so UaMonitoredItems sums 7 + 3 = 10,
  // while session 5 has 2 subscriptions.
  view.counts[9] = {1, 3};
  EXPECT_EQ(value(DiagVariable{"UaMonitoredItems"}, AttributeId::Value),
            Variant(std::uint32_t{10}));
  EXPECT_EQ(value(SessionVariable{5, "CurrentSubscriptions"}, AttributeId::Value),
            Variant(std::uint32_t{2}));
  // Busy: what was stored last time.
  view.counts[5] = {4, 40};
  // While session 5 is busy, the stored 7 is answered instead of the view's 40, and the total
  // stays 10.
  view.busy.insert(5);
  EXPECT_EQ(value(SessionVariable{5, "CurrentMonitoredItems"}, AttributeId::Value),
            Variant(std::uint32_t{7}));
  EXPECT_EQ(value(DiagVariable{"UaMonitoredItems"}, AttributeId::Value),
            Variant(std::uint32_t{10}));
  // Once it is free again, the fresh 40 is read.
  view.busy.clear();
  EXPECT_EQ(value(SessionVariable{5, "CurrentMonitoredItems"}, AttributeId::Value),
            Variant(std::uint32_t{40}));
  // A session without a record answers no counts, busy or not.
  view.counts[77] = {1, 1};
  // Session 77 was never registered. While free it still answers the view's count of 1; once busy
  // it answers 0, since nothing was stored for it.
  EXPECT_EQ(m.manager->session_counts(ctx, 77).monitored_items, 1u);
  view.busy.insert(77);
  EXPECT_EQ(m.manager->session_counts(ctx, 77).monitored_items, 0u);
}

TEST_F(AttributeFixture, SessionVariables) {
  // Each row gives a field name, its expected value and its DataType id. The texts come from the
  // fixture's session details, User is "anonymous", and both times are the fixture's wall time.
  const struct {
    const char* field;
    Variant value;
    std::uint32_t type;
  } rows[] = {
      {"SessionId", Variant(std::uint32_t{5}), 7},
      {"SessionName", Variant("sess"), 12},
      {"ClientApplicationName", Variant("client"), 12},
      {"ClientApplicationUri", Variant("urn:c"), 12},
      {"ClientProductUri", Variant("urn:p"), 12},
      {"EndpointUrl", Variant("opc.tcp://h:1/"), 12},
      {"SecurityPolicy", Variant("None"), 12},
      {"SecurityMode", Variant("None"), 12},
      {"User", Variant("anonymous"), 12},
      {"ClientConnectionTime", Variant(m.wall), 13},
      {"LastRequestTime", Variant(m.wall), 13},
      {"CurrentSubscriptions", Variant(std::uint32_t{0}), 7},
      {"CurrentMonitoredItems", Variant(std::uint32_t{0}), 7},
  };
  for (const auto& r : rows) {
    const NodeRef ref = SessionVariable{5, r.field};
    EXPECT_EQ(value(ref, AttributeId::Value), r.value) << r.field;
    EXPECT_EQ(value(ref, AttributeId::DataType), Variant(opcua::NodeId(0, r.type))) << r.field;
  }
  // A field name that no row knows is answered as an unknown node.
  EXPECT_EQ(read(SessionVariable{5, "Other"}, AttributeId::Value).status_or_good(),
            opcua::status::BadNodeIdUnknown);
}

TEST(SessionFolderNames, WithAndWithoutDetails) {
  struct Row {
    SessionDetails details;
    std::string display;
  };
  // The display name adds the client name, falls back to the session name, or stays bare. The
  // browse name is always "Session 4".
  const std::vector<Row> rows = {
      {SessionDetails{"sess", "client", "", "", "", "", ""}, "Session 4 (client)"},
      {SessionDetails{"sess", "", "", "", "", "", ""}, "Session 4 (sess)"},
      {SessionDetails{"", "", "", "", "", "", ""}, "Session 4"},
  };
  for (const auto& r : rows) {
    ManagerFixture f;
    FakeView view;
    auto s = test::live_session(4, r.details);
    f.manager->note_session_activity(test::context_of(view, s));
    const auto names = f.manager->session_names(4);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->browse_name, "Session 4");
    EXPECT_EQ(names->display_name, r.display);
    const auto d = f.manager->session_folder_description(4);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->node_id, opcua::NodeId(2, "@sessions/4"));
    EXPECT_EQ(d->display_name, opcua::LocalizedText(opcua::String(r.display)));
    EXPECT_EQ(d->type_definition, opcua::ExpandedNodeId(opcua::NodeId(0, 58)));
  }
  // Without note_session_activity, the session has neither names nor a folder description.
  ManagerFixture f;
  EXPECT_FALSE(f.manager->session_names(4));
  EXPECT_FALSE(f.manager->session_folder_description(4));
}

}  // namespace
}  // namespace korvo
