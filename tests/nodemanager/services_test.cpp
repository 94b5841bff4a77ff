// The services over the scripted worker: browse, external descriptions,
// read, write and monitored items.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "opcua/ns0_ids.h"
#include "opcua/status_codes.h"
#include "scripted_worker.h"
#include "support.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::FakeView;
using test::LogCapture;
using test::ManagerFixture;
using test::ScriptedWorker;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::uint16_t kNs = 2;
const opcua::NodeId kHierarchical(0, 33);
const opcua::NodeId kReferences(0, 31);

AliasTable alias_fixture() {
  auto t = new_alias_table("Aliases");
  t.folders.emplace("@alias/F", korvo::AliasFolder{"F", {}, {"@alias/F/T"}, std::string("@alias")});
  t.folders.at("@alias").child_folders.push_back("@alias/F");
  t.aliases.emplace("@alias/F/T", korvo::AliasItem{"T", "P.T", "@alias/F"});
  return t;
}

struct Services : ::testing::Test {
  Services() : Services(test::test_da_config()) {}
  explicit Services(DaConfig da, AliasTable aliases = alias_fixture(), bool diagnostics = true)
      : m(std::move(da), std::move(aliases), diagnostics), worker(std::move(m.channel.second)) {
    LogCapture::install();
    session = test::live_session(5);
    ctx = test::context_of(view, session);
    worker.set_listing({}, DaBrowseResult{{{"Area", "P.Area"}}, {{"Temp", "P.Temp"}}});
    worker.set_listing({"Area"}, DaBrowseResult{{},
                                                {{"A", "P.Area.A"},
                                                 {"B", "P.Area.B"},
                                                 {"C", "P.Area.C"},
                                                 {"D", "P.Area.D"},
                                                 {"E", "P.Area.E"}}});
  }

  // Browses one node; the references as "type>target" / "type<target" texts
  // with the external ones marked "ext".
  struct Browsed {
    opcua::StatusCode status;
    std::vector<std::string> refs;
    std::unique_ptr<opcua::ContinuationPoint> next;
  };
  Browsed browse(const opcua::NodeId& id,
                 opcua::BrowseDirection direction = opcua::BrowseDirection::Both,
                 opcua::NodeId filter = opcua::NodeId(), std::uint32_t max = 0,
                 std::unique_ptr<opcua::ContinuationPoint> input = nullptr) {
    opcua::BrowseNode node(id, direction, filter, true, 0, 0x3F, max);
    if (input) node.set_input_continuation_point(std::move(input));
    opcua::BrowseNode* nodes[] = {&node};
    test::run_sync(m.manager->browse(ctx, nodes));
    Browsed out;
    out.status = node.status();
    for (const auto& r : node.references()) {
      out.refs.push_back(fmt::format("{}{}{}", r.reference_type.numeric(), r.is_forward ? ">" : "<",
                                     r.target.node_id().is_string()
                                         ? std::string(r.target.node_id().string().view())
                                         : r.target.node_id().to_string()));
    }
    for (const auto& [r, pending] : node.external()) {
      out.refs.push_back(
          fmt::format("ext {}>{}", r.reference_type.numeric(), r.target.node_id().to_string()));
    }
    out.next = node.take_next_continuation_point();
    return out;
  }
  opcua::NodeId id(std::string_view text) const { return opcua::NodeId(kNs, text); }

  ManagerFixture m;
  ScriptedWorker worker;
  FakeView view;
  std::shared_ptr<opcua::Session> session;
  opcua::RequestContext ctx;
};

TEST_F(Services, BrowseKinds) {
  using D = opcua::BrowseDirection;
  struct Row {
    opcua::NodeId node;
    D direction;
    opcua::NodeId filter;
    opcua::StatusCode status;
    std::vector<std::string> refs;
  };
  const std::string td_folder = "ext 40>i=61", td_var = "ext 40>i=63";
  const std::vector<Row> rows = {
      {opcua::NodeId(0, 85), D::Forward, {}, opcua::status::BadNodeIdUnknown, {"35>@root"}},
      {id("@root"),
       D::Both,
       {},
       opcua::status::Good,
       {"35>P.Area", "35>P.Temp", "35>@alias", "35>@diag", "35<i=85", td_folder}},
      {id("@root"), D::Inverse, {}, opcua::status::Good, {"35<i=85"}},
      {id("@root"),
       D::Forward,
       kHierarchical,
       opcua::status::Good,
       {"35>P.Area", "35>P.Temp", "35>@alias", "35>@diag"}},
      {id("P.Area"),
       D::Both,
       {},
       opcua::status::Good,
       {"35>P.Area.A", "35>P.Area.B", "35>P.Area.C", "35>P.Area.D", "35>P.Area.E", "35<@root",
        td_folder}},
      {id("@alias"), D::Both, {}, opcua::status::Good, {"35>@alias/F", "35<@root", td_folder}},
      {id("@alias/F"), D::Both, {}, opcua::status::Good, {"35>@alias/F/T", "35<@alias", td_folder}},
      {id("@alias/F/T"), D::Both, {}, opcua::status::Good, {td_var}},
      {id("@sessions"),
       D::Both,
       {},
       opcua::status::Good,
       {"35>@sessions/5", "35<@diag", td_folder}},
      {id("@sessions/6"), D::Both, {}, opcua::status::BadNodeIdUnknown, {}},
      {id("@sessions/5/User"), D::Forward, {}, opcua::status::Good, {td_var}},
      {id("@diag/Nothing"), D::Forward, {}, opcua::status::Good, {td_var}},
      {id("@diag/Rebrowse"), D::Both, {}, opcua::status::Good, {}},
      {id("P.Temp"), D::Inverse, {}, opcua::status::Good, {}},
      {opcua::NodeId(kNs, 5), D::Both, {}, opcua::status::BadNodeIdUnknown, {}},
  };
  browse(id("@root"));  // P.Area becomes a known branch
  for (const auto& r : rows) {
    SCOPED_TRACE(r.node.to_string());
    const auto b = browse(r.node, r.direction, r.filter);
    EXPECT_EQ(b.status, r.status);
    EXPECT_EQ(b.refs, r.refs);
    EXPECT_FALSE(b.next);
  }
  // The diagnostics folder: 31 variables, the sessions folder, the method,
  // the way up.
  const auto diag = browse(id("@diag"), D::Both);
  ASSERT_EQ(diag.refs.size(), 35u);
  EXPECT_EQ(diag.refs[0], "35>@diag/DaServer");
  EXPECT_EQ(diag.refs[29], "35>@diag/UaSessions");
  EXPECT_EQ(diag.refs[30], "35>@diag/UaMonitoredItems");
  EXPECT_EQ(diag.refs[31], "35>@sessions");
  EXPECT_EQ(diag.refs[32], "47>@diag/Rebrowse");
  EXPECT_EQ(diag.refs[33], "35<@root");
  const auto folder = browse(id("@sessions/5"), D::Forward);
  ASSERT_EQ(folder.refs.size(), 14u);
  EXPECT_EQ(folder.refs[0], "47>@sessions/5/SessionId");
  EXPECT_EQ(folder.refs[12], "47>@sessions/5/CurrentMonitoredItems");
}

TEST_F(Services, BrowsePagesAndTheCache) {
  browse(id("@root"));
  worker.take_log();
  // 5 children, a maximum of 2, hierarchical references: 2, 2, 1.
  auto first = browse(id("P.Area"), opcua::BrowseDirection::Forward, kHierarchical, 2);
  EXPECT_THAT(first.refs, ElementsAre("35>P.Area.A", "35>P.Area.B"));
  ASSERT_TRUE(first.next);
  auto second = browse(id("P.Area"), opcua::BrowseDirection::Forward, kHierarchical, 2,
                       std::move(first.next));
  EXPECT_THAT(second.refs, ElementsAre("35>P.Area.C", "35>P.Area.D"));
  auto third = browse(id("P.Area"), opcua::BrowseDirection::Forward, kHierarchical, 2,
                      std::move(second.next));
  EXPECT_THAT(third.refs, ElementsAre("35>P.Area.E"));
  EXPECT_FALSE(third.next);
  // With References the type definition counts against the room.
  auto all = browse(id("P.Area"), opcua::BrowseDirection::Forward, kReferences, 2);
  EXPECT_EQ(all.refs.size(), 2u);
  // A point of another type is dropped and the node browsed anew.
  struct Other : opcua::ContinuationPoint {};
  auto anew = browse(id("P.Area"), opcua::BrowseDirection::Forward, kHierarchical, 0,
                     std::make_unique<Other>());
  EXPECT_EQ(anew.refs.size(), 5u);
  // All of that from the cache: one browse of the branch at most.
  EXPECT_THAT(worker.take_log(), ElementsAre("browse [\"Area\"]"));

  // Expiry by the injected clock (a setting of 0 counts as 1 s).
  m.mono += std::chrono::seconds(m.manager->da().browse_cache_s) + 1s;
  browse(id("P.Area"));
  EXPECT_THAT(worker.take_log(), ElementsAre("browse [\"Area\"]"));
  // Rebrowse forces a new request.
  opcua::CallItem call;
  call.method_id = id("@diag/Rebrowse");
  opcua::CallItem* calls[] = {&call};
  test::run_sync(m.manager->call(ctx, calls));
  browse(id("P.Area"));
  EXPECT_THAT(worker.take_log(), ElementsAre("browse [\"Area\"]"));
}

TEST_F(Services, BrowseFailuresFallBack) {
  browse(id("@root"));
  m.mono += 1h;
  worker.set_listing({}, {});  // still answers
  worker.set_mode(ScriptedWorker::Mode::Drop);
  LogCapture::take();
  auto stale = browse(id("@root"), opcua::BrowseDirection::Forward, kHierarchical);
  EXPECT_EQ(stale.status, opcua::status::Good);
  EXPECT_THAT(stale.refs, ElementsAre("35>P.Area", "35>P.Temp", "35>@alias", "35>@diag"));
  EXPECT_THAT(LogCapture::take(),
              ElementsAre("WARN korvo::ua::nodemanager: DA browse of '' failed: not connected to "
                          "the DA server"));
  // Never listed: nothing; a DA error is logged with its text.
  worker.set_mode(ScriptedWorker::Mode::Answer);
  m.cache->write([&](BrowseCacheContents& c) {
    update_browse_cache(c, "", {}, DaBrowseResult{{{"New", "P.New"}}, {}}, m.long_ago());
  });
  auto none = browse(id("P.New"), opcua::BrowseDirection::Forward);
  EXPECT_THAT(none.refs, ElementsAre("ext 40>i=61"));
  EXPECT_THAT(LogCapture::take(),
              ElementsAre(::testing::StartsWith("DEBUG korvo::req: UA browse [\"New\"]: answered"),
                          "WARN korvo::ua::nodemanager: DA browse of 'P.New' failed: no such "
                          "branch"));
}

TEST_F(Services, BrowsesOfOneCallAreQueuedTogether) {
  browse(id("@root"));  // P.Area becomes a known branch
  m.mono += 1h;         // and the root's listing stale
  worker.take_log();
  worker.set_mode(ScriptedWorker::Mode::Stall);
  const auto node = [&](std::string_view text) {
    return opcua::BrowseNode(id(text), opcua::BrowseDirection::Forward, kHierarchical, true, 0,
                             0x3F, 0);
  };
  opcua::BrowseNode area = node("P.Area"), root = node("@root"), again = node("P.Area");
  opcua::BrowseNode* nodes[] = {&area, &root, &again};
  std::thread call([&] { test::run_sync(m.manager->browse(ctx, nodes)); });
  // Both branches wait at the worker before either is answered; the branch
  // named twice is asked for once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (worker.held() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(worker.held(), 2u);
  worker.set_mode(ScriptedWorker::Mode::Answer);
  worker.release();
  call.join();
  EXPECT_THAT(worker.take_log(), ElementsAre("browse [\"Area\"]", "browse []"));
  EXPECT_EQ(area.references().size(), 5u);
  EXPECT_EQ(again.references().size(), 5u);
  EXPECT_EQ(root.references().size(), 4u);
}

TEST(ServicesTimeout, BrowseTimeOutLogsBoth) {
  DaConfig da = test::test_da_config();
  da.read_timeout_ms = 30;
  ManagerFixture m(da);
  ScriptedWorker worker(std::move(m.channel.second));
  worker.set_mode(ScriptedWorker::Mode::Stall);
  FakeView view;
  const auto ctx = test::context_of(view, test::live_session(1));
  // A known branch without a listing: queued together with the root's.
  m.cache->write([&](BrowseCacheContents& c) {
    update_browse_cache(c, "", {}, DaBrowseResult{{{"Area", "P.Area"}}, {}}, m.long_ago());
  });
  LogCapture::take();
  opcua::BrowseNode node(opcua::NodeId(kNs, "@root"), opcua::BrowseDirection::Inverse, {}, true, 0,
                         0x3F, 0);
  opcua::BrowseNode area(opcua::NodeId(kNs, "P.Area"), opcua::BrowseDirection::Inverse, {}, true, 0,
                         0x3F, 0);
  opcua::BrowseNode* nodes[] = {&node, &area};
  test::run_sync(m.manager->browse(ctx, nodes));
  EXPECT_EQ(node.status(), opcua::status::Good);
  EXPECT_EQ(node.references().size(), 1u);
  EXPECT_EQ(area.status(), opcua::status::Good);
  // Each time-out counts from its own queueing; the warnings come in node
  // order, as if the nodes were taken one by one.
  EXPECT_THAT(LogCapture::take(),
              ElementsAre("WARN korvo::ua::nodemanager: UA browse []: no answer from the DA worker "
                          "within 30 ms (it is busy with the DA server); returning BadTimeout",
                          "WARN korvo::ua::nodemanager: DA browse of '' failed: timed out waiting "
                          "for the DA server",
                          "WARN korvo::ua::nodemanager: UA browse [\"Area\"]: no answer from the "
                          "DA worker within 30 ms (it is busy with the DA server); returning "
                          "BadTimeout",
                          "WARN korvo::ua::nodemanager: DA browse of 'P.Area' failed: timed out "
                          "waiting for the DA server"));
}

// A Read's items as the stack hands them over when their ids come as text
// (ReadItem::id_text): views of one buffer of the texts, which the stack
// may keep for the manager; then one item per node id of `others`.
struct TextItems {
  std::shared_ptr<char[]> buffer;
  std::vector<opcua::ReadItem> items;
  std::vector<opcua::ReadItem*> pointers;

  TextItems(const std::vector<std::string>& texts, const std::vector<opcua::NodeId>& others) {
    std::size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    buffer = std::make_shared<char[]>(bytes);
    items.resize(texts.size() + others.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::memcpy(buffer.get() + at, texts[i].data(), texts[i].size());
      items[i].node_id = opcua::NodeId(kNs, opcua::String());
      items[i].id_text = std::string_view(buffer.get() + at, texts[i].size());
      at += texts[i].size();
    }
    for (std::size_t k = 0; k < others.size(); ++k) items[texts.size() + k].node_id = others[k];
    for (auto& item : items) pointers.push_back(&item);
  }
  // The stack is done with the Read: its items and its copy of the ids go.
  void drop() {
    pointers.clear();
    items.clear();
    buffer.reset();
  }
};

// A Read whose answer is stalled in the worker: it times out.
struct StalledRead {
  StalledRead() : m(config(), alias_fixture()), worker(std::move(m.channel.second)) {
    worker.set_mode(ScriptedWorker::Mode::Stall);
  }
  static DaConfig config() {
    DaConfig da = test::test_da_config();
    da.read_timeout_ms = 30;
    return da;
  }
  void read(const opcua::RequestContext& ctx, TextItems& t) {
    test::run_sync(m.manager->read(ctx, 0, opcua::TimestampsToReturn::Both, t.pointers));
    for (const auto& item : t.items) EXPECT_EQ(item.result.status, opcua::status::BadTimeout);
  }
  ManagerFixture m;
  ScriptedWorker worker;
  FakeView view;
};

// The worker may still serve a Read's request after the Read gave up
// waiting and the stack let go of the Read's ids (its copy of their texts
// and its items): the request holds ids of its own, whether they came as
// text (ReadItem::id_text), as node ids or as an alias's item.
TEST(ServicesTimeout, AReadsIdsOutliveItsTimeOut) {
  LogCapture::install();
  StalledRead s;
  LogCapture::take();
  auto ctx = test::context_of(s.view, test::live_session(1));
  const std::string long_id = std::string(180, 'a') + "/V17";
  TextItems t({"P.A", long_id, "@alias/F/T", "P.A"}, {opcua::NodeId(kNs, "P.B")});
  s.read(ctx, t);
  EXPECT_THAT(s.worker.take_log(),
              ElementsAre(fmt::format("read P.A,{},P.T,P.A,P.B", long_id)));
  // The warning counts each item once, as the worker does.
  EXPECT_THAT(LogCapture::take(),
              Contains(HasSubstr("UA read of 4 items: no answer from the DA worker within 30 ms")));
  ASSERT_EQ(s.worker.held(), 1u);

  // The worker serves the request now, reading every id.
  t.drop();
  s.worker.release();
  EXPECT_EQ(s.worker.held(), 0u);
}

// Where the stack keeps a Read's ids for longer (id_text_keeper), the
// worker's request takes them as views and holds the keeper instead of a
// copy: the texts stay for the worker after the Read and the stack let go.
TEST(ServicesTimeout, AReadsKeptIdsOutliveItsTimeOut) {
  StalledRead s;
  auto ctx = test::context_of(s.view, test::live_session(1));
  const std::string long_id = std::string(180, 'a') + "/V17";
  TextItems t({"P.A", long_id, "P.A", "P.B"}, {});
  ctx.id_text_keeper = t.buffer;
  s.read(ctx, t);
  EXPECT_THAT(s.worker.take_log(), ElementsAre(fmt::format("read P.A,{},P.A,P.B", long_id)));
  ASSERT_EQ(s.worker.held(), 1u);

  // Only the held request keeps the texts now; it is served from them.
  ctx.id_text_keeper.reset();
  std::weak_ptr<char[]> kept = t.buffer;
  t.drop();
  EXPECT_FALSE(kept.expired());
  s.worker.release();
  EXPECT_EQ(s.worker.held(), 0u);
  EXPECT_TRUE(kept.expired());
}

TEST_F(Services, DescribeExternalNodes) {
  browse(id("@root"));
  const std::vector<std::pair<opcua::NodeId, std::string>> rows = {
      {id("@root"), "OPC DA"},
      {id("@diag"), "_korvo"},
      {id("@diag/PollCount"), "PollCount"},
      {id("@diag/Rebrowse"), "Rebrowse"},
      {id("@sessions"), "Sessions"},
      {id("@sessions/5"), "Session 5"},
      {id("@sessions/9/User"), "User"},
      {id("P.Area"), "Area"},
      {id("X.Y.Z"), "Z"},
      {id("@alias"), "Aliases"},
      {id("@alias/F"), "F"},
      {id("@alias/F/T"), "T"},
      {opcua::NodeId(0, 85), ""},
      {id("@sessions/9"), ""},
      {id("@alias/none"), ""},
  };
  std::vector<opcua::ExternalNodeRequest> requests(rows.size());
  std::vector<opcua::ExternalNodeRequest*> pointers;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    requests[i].node_id = rows[i].first;
    pointers.push_back(&requests[i]);
  }
  test::run_sync(m.manager->describe_external_nodes(ctx, pointers));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first.to_string());
    EXPECT_EQ(requests[i].described, !rows[i].second.empty());
    if (!requests[i].described) continue;
    EXPECT_EQ(requests[i].browse_name, opcua::QualifiedName(kNs, opcua::String(rows[i].second)));
  }
}

// Reads; the worker's log and the results.
struct ReadRow {
  opcua::NodeId node;
  opcua::AttributeId attribute;
};

// Every other String id comes as the stack hands a Read's ids over, as
// text beside a node id without it (ReadItem::id_text): both forms read
// alike, and repeats are found across them.
TEST_F(Services, ReadRequestShapes) {
  const auto read = [&](std::vector<ReadRow> rows) {
    std::vector<opcua::ReadItem> items(rows.size());
    std::vector<opcua::ReadItem*> pointers;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const opcua::NodeId& node = rows[i].node;
      if (i % 2 == 1 && node.is_string()) {
        items[i].node_id = opcua::NodeId(node.namespace_index(), opcua::String());
        items[i].id_text = node.string().view();
      } else {
        items[i].node_id = node;
      }
      items[i].attribute_id = rows[i].attribute;
      pointers.push_back(&items[i]);
    }
    test::run_sync(m.manager->read(ctx, 0, opcua::TimestampsToReturn::Both, pointers));
    return items;
  };
  using A = opcua::AttributeId;
  read({{id("@diag/PollCount"), A::Value},
        {id("@root"), A::BrowseName},
        {id("X"), A::BrowseName},
        {id("X"), A::NodeClass}});
  EXPECT_THAT(worker.take_log(), IsEmpty());

  // The ids go to the worker in the request's order, an id named again
  // too: the worker serves its item once (see its tests).
  auto items = read({{id("B"), A::Value}, {id("A"), A::Value}, {id("B"), A::Value}});
  EXPECT_THAT(worker.take_log(), ElementsAre("read B,A,B"));
  EXPECT_EQ(items[0].result, ScriptedWorker::value_of("B"));
  EXPECT_EQ(items[1].result, ScriptedWorker::value_of("A"));
  EXPECT_EQ(items[2].result, ScriptedWorker::value_of("B"));

  // Many ids, each named twice (the second time in reverse order): every
  // item gets its own id's value.
  std::vector<ReadRow> many;
  std::vector<std::string> distinct;
  for (int k = 0; k < 300; ++k) distinct.push_back(fmt::format("Area{}.Tag{}", k % 7, k));
  for (const auto& d : distinct) many.push_back({id(d), A::Value});
  for (auto it = distinct.rbegin(); it != distinct.rend(); ++it)
    many.push_back({id(*it), A::Value});
  items = read(many);
  std::vector<std::string> named;
  for (const auto& row : many) named.emplace_back(row.node.string().view());
  EXPECT_THAT(worker.take_log(), ElementsAre(fmt::format("read {}", fmt::join(named, ","))));
  for (std::size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(items[i].result, ScriptedWorker::value_of(std::string(many[i].node.string().view())))
        << i;
  }

  items = read({{id("P.T"), A::Value}, {id("@alias/F/T"), A::Value}});
  EXPECT_THAT(worker.take_log(), ElementsAre("read P.T,P.T"));
  EXPECT_EQ(items[0].result, items[1].result);

  browse(id("@root"));
  worker.take_log();
  worker.set_attributes("P.Temp", ItemAttributes::of(3, 5));
  worker.set_attributes("Unlisted", ItemAttributes::of(3, 5));
  items =
      read({{id("P.Temp"), A::Value}, {id("P.Temp"), A::DataType}, {id("Unlisted"), A::ValueRank}});
  EXPECT_THAT(worker.take_log(), ElementsAre("read P.Temp", "attributes P.Temp,Unlisted"));
  EXPECT_EQ(items[1].result.value, opcua::Variant(opcua::NodeId(0, 11)));
  m.cache->read([](const BrowseCacheContents& c) {
    EXPECT_EQ(c.node_info("P.Temp")->attributes, ItemAttributes::of(3, 5));
    EXPECT_EQ(c.find_node("Unlisted"), nullptr);  // never added
  });

  // A short reply: the id without an answer is BadNotConnected.
  worker.set_short_replies(true);
  items = read({{id("A"), A::Value}, {id("B"), A::Value}});
  EXPECT_EQ(items[0].result, ScriptedWorker::value_of("A"));
  EXPECT_EQ(items[1].result.status, opcua::status::BadNotConnected);
}

// A DA Value read with an index range answers the selected elements only;
// a malformed range never reaches the worker.
TEST_F(Services, ReadIndexRanges) {
  worker.set_value("Arr", opcua::DataValue(opcua::Variant::array<std::int32_t>({10, 11, 12, 13})));
  worker.set_value("Num", opcua::DataValue(opcua::Variant(std::int32_t{7})));
  worker.set_value("Bad", opcua::DataValue::from_status(opcua::status::BadWaitingForInitialData));
  const struct {
    const char* node;
    const char* range;
    opcua::StatusCode status;
    std::optional<opcua::Variant> value;
  } rows[] = {
      {"Arr", "1:2", opcua::status::Good, opcua::Variant::array<std::int32_t>({11, 12})},
      {"Arr", "3:9", opcua::status::Good, opcua::Variant::array<std::int32_t>({13})},
      {"@alias/F/T", "0:1", opcua::status::Good, opcua::Variant(std::string("P."))},
      {"Arr", "", opcua::status::Good, opcua::Variant::array<std::int32_t>({10, 11, 12, 13})},
      {"Arr", "4", opcua::status::BadIndexRangeNoData, std::nullopt},
      {"Num", "0", opcua::status::BadIndexRangeNoData, std::nullopt},
      {"Bad", "0", opcua::status::BadWaitingForInitialData, std::nullopt},
      {"Arr", "2:1", opcua::status::BadIndexRangeInvalid, std::nullopt},
      {"Malformed", "x", opcua::status::BadIndexRangeInvalid, std::nullopt},
  };
  std::vector<opcua::ReadItem> items(std::size(rows));
  std::vector<opcua::ReadItem*> pointers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].node_id = id(rows[i].node);
    items[i].range = opcua::IndexRange(rows[i].range);
    pointers.push_back(&items[i]);
  }
  test::run_sync(m.manager->read(ctx, 0, opcua::TimestampsToReturn::Both, pointers));
  EXPECT_THAT(worker.take_log(), ElementsAre("read Arr,Arr,P.T,Arr,Arr,Num,Bad"));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(fmt::format("{} [{}]", rows[i].node, rows[i].range));
    EXPECT_EQ(items[i].result.status_or_good(), rows[i].status);
    EXPECT_EQ(items[i].result.value, rows[i].value);
  }
}

TEST(ServicesTimeout, ReadFailures) {
  DaConfig da = test::test_da_config();
  // Long enough that a dropping worker's answer comes first even on a loaded
  // machine: the worker thread may wait that long to be scheduled.
  da.read_timeout_ms = 300;
  ManagerFixture m(da);
  FakeView view;
  const auto ctx = test::context_of(view, test::live_session(1));
  std::vector<opcua::ReadItem> items(2);
  std::vector<opcua::ReadItem*> pointers{&items[0], &items[1]};
  // The stack hands every Read fresh items (the manager may take the ids).
  const auto read = [&] {
    items.assign(2, opcua::ReadItem{});
    items[0].node_id = opcua::NodeId(kNs, "A");
    items[1].node_id = opcua::NodeId(kNs, "A");
    items[1].attribute_id = opcua::AttributeId::AccessLevel;
    test::run_sync(m.manager->read(ctx, 0, opcua::TimestampsToReturn::Both, pointers));
  };
  {
    ScriptedWorker worker(std::move(m.channel.second));
    worker.set_mode(ScriptedWorker::Mode::Stall);
    LogCapture::take();
    read();
    EXPECT_EQ(items[0].result.status, opcua::status::BadTimeout);
    EXPECT_EQ(items[0].result.server_timestamp, m.wall);
    EXPECT_FALSE(items[0].result.value);
    EXPECT_EQ(items[1].result.value, opcua::Variant(std::uint8_t{1}));
    EXPECT_EQ(LogCapture::take().size(), 2u);  // both round trips timed out
    worker.set_mode(ScriptedWorker::Mode::Drop);
    read();
    EXPECT_EQ(items[0].result.status, opcua::status::BadNotConnected);
  }
  // The worker has gone.
  read();
  EXPECT_EQ(items[0].result.status, opcua::status::BadNotConnected);
  EXPECT_EQ(items[1].result.value, opcua::Variant(std::uint8_t{1}));
}

TEST(ServicesWrite, RefusalsInOrderAndOneAfterAnother) {
  DaConfig da = test::test_da_config();
  da.allow_writes = true;
  ManagerFixture m(da, alias_fixture());
  ScriptedWorker worker(std::move(m.channel.second));
  FakeView view;
  const auto ctx = test::context_of(view, test::live_session(1));
  struct Row {
    opcua::NodeId node;
    opcua::AttributeId attribute;
    std::string range;
    bool value;
    opcua::StatusCode status;
  };
  using A = opcua::AttributeId;
  const std::vector<Row> rows = {
      {opcua::NodeId(kNs, "@root"), A::Value, "", true, opcua::status::BadNotWritable},
      {opcua::NodeId(kNs, "@diag/PollCount"), A::Value, "", true, opcua::status::BadNotWritable},
      {opcua::NodeId(kNs, "@diag/Rebrowse"), A::Value, "1", false, opcua::status::BadNotWritable},
      {opcua::NodeId(kNs, "A"), A::DisplayName, "1", false, opcua::status::BadNotWritable},
      {opcua::NodeId(kNs, "A"), A::Value, "1", false, opcua::status::BadIndexRangeNoData},
      {opcua::NodeId(kNs, "A"), A::Value, "", false, opcua::status::BadNothingToDo},
      {opcua::NodeId(kNs, "A"), A::Value, "", true, opcua::status::Good},
      {opcua::NodeId(kNs, "@alias/F/T"), A::Value, "", true, opcua::status::Good},
  };
  std::vector<opcua::WriteItem> items(rows.size());
  std::vector<opcua::WriteItem*> pointers;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    items[i].node_id = rows[i].node;
    items[i].attribute_id = rows[i].attribute;
    items[i].index_range = opcua::String(rows[i].range);
    if (rows[i].value) items[i].value = opcua::DataValue(opcua::Variant());
    pointers.push_back(&items[i]);
  }
  test::run_sync(m.manager->write(ctx, pointers));
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(items[i].status, rows[i].status) << i;
  EXPECT_THAT(worker.take_log(), ElementsAre("write A", "write P.T"));

  // Entries go one after another: B only after A's answer.
  worker.set_mode(ScriptedWorker::Mode::Stall);
  std::vector<opcua::WriteItem> two(2);
  two[0].node_id = opcua::NodeId(kNs, "A");
  two[1].node_id = opcua::NodeId(kNs, "B");
  for (auto& w : two) w.value = opcua::DataValue(opcua::Variant(1.0));
  std::vector<opcua::WriteItem*> two_pointers{&two[0], &two[1]};
  worker.set_write_status(opcua::status::BadNotWritable);
  asio::io_context io;
  asio::co_spawn(io, m.manager->write(ctx, two_pointers), asio::detached);
  std::thread runner([&] { io.run(); });
  while (worker.held() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_THAT(worker.take_log(), ElementsAre("write A"));
  worker.release();
  while (worker.held() < 1) std::this_thread::sleep_for(1ms);
  worker.release();
  runner.join();
  EXPECT_THAT(worker.take_log(), ElementsAre("write B"));
  EXPECT_EQ(two[0].status, opcua::status::BadNotWritable);  // the worker's status passes
  EXPECT_EQ(two[1].status, opcua::status::BadNotWritable);

  // Writes off: nothing reaches the worker.
  ManagerFixture off;
  ScriptedWorker idle(std::move(off.channel.second));
  test::run_sync(off.manager->write(ctx, two_pointers));
  EXPECT_EQ(two[0].status, opcua::status::BadNotWritable);
  EXPECT_THAT(idle.take_log(), IsEmpty());
}

TEST_F(Services, MonitoredItems) {
  worker.set_revised_interval(1000);
  browse(id("@root"));
  worker.set_attributes("P.Temp", ItemAttributes::of(1, 5));
  worker.take_log();
  struct Row {
    opcua::NodeId node;
    opcua::AttributeId attribute;
    double interval;
    opcua::StatusCode status;
    double revised;  // for the worker's items
  };
  using A = opcua::AttributeId;
  const std::vector<Row> rows = {
      {id("P.Temp"), A::Value, 0, opcua::status::Good, 1000},
      {id("P.Temp"), A::Value, 500, opcua::status::Good, 500},
      {id("X"), A::Value, 1000, opcua::status::Good, 1000},
      {id("X"), A::Value, 2500, opcua::status::Good, 1000},
      {id("@alias/F/T"), A::Value, 100, opcua::status::Good, 100},
      {id("@diag/UaSessions"), A::Value, 100, opcua::status::Good, 100},
      {id("P.Temp"), A::DataType, 100, opcua::status::Good, 100},
      {opcua::NodeId(kNs, 5), A::Value, 100, opcua::status::BadNodeIdUnknown, 100},
      {id("@root"), A::Value, 100, opcua::status::BadAttributeIdInvalid, 100},
  };
  std::vector<opcua::CreateMonitoredItem> items(rows.size());
  std::vector<opcua::CreateMonitoredItem*> pointers;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    items[i].node_id = rows[i].node;
    items[i].attribute_id = rows[i].attribute;
    items[i].handle = {1, static_cast<std::uint32_t>(i + 1)};
    items[i].sampling_interval = rows[i].interval;
    items[i].revised_sampling_interval = rows[i].interval;
    pointers.push_back(&items[i]);
  }
  test::run_sync(m.manager->create_monitored_items(ctx, pointers));
  // The browsed item's id goes with the cache's text ("~"); X and the
  // alias's P.T were never listed, so theirs are copies.
  EXPECT_THAT(
      worker.take_log(),
      ElementsAre("subscribe P.Temp~@1.1/0,P.Temp~@1.2/500,X@1.3/1000,X@1.4/2500,P.T@1.5/100"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].status, rows[i].status);
    EXPECT_EQ(items[i].revised_sampling_interval, rows[i].revised);
  }
  // The stack may hold the cache's text of a browsed item's node id instead
  // of a copy; an alias's node id is not that text, nor is an unlisted id.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& lent = items[i].lent_node_text;
    EXPECT_EQ(static_cast<bool>(lent), i < 2);
    if (lent) {
      EXPECT_EQ(lent.text, items[i].node_id.string().view());
      EXPECT_NE(lent.text.data(), items[i].node_id.string().data());  // the cache's own
    }
  }
  EXPECT_EQ(items[0].initial_value, ScriptedWorker::value_of("P.Temp"));
  EXPECT_EQ(items[4].initial_value, ScriptedWorker::value_of("P.T"));
  EXPECT_EQ(items[4].notification_node_id, id("P.T"));
  EXPECT_FALSE(items[0].notification_node_id);
  EXPECT_EQ(items[5].initial_value->value, opcua::Variant(std::uint32_t{1}));
  EXPECT_EQ(items[6].initial_value->value, opcua::Variant(opcua::NodeId(0, 24)));
  m.cache->read([](const BrowseCacheContents& c) {
    EXPECT_EQ(c.node_info("P.Temp")->attributes, ItemAttributes::of(1, 5));
  });
  EXPECT_TRUE(m.manager->may_key_elsewhere(id("@alias/F/T")));
  EXPECT_FALSE(m.manager->may_key_elsewhere(id("@alias")));
  EXPECT_FALSE(m.manager->may_key_elsewhere(id("P.Temp")));
  EXPECT_FALSE(m.manager->may_key_elsewhere(opcua::NodeId(3, "@alias/F/T")));

  // Modify, mode and delete: one request each, bridge Value items only.
  std::vector<opcua::ModifyMonitoredItem> mods(3);
  mods[0] = {id("P.Temp"), A::Value, {1, 1}, 250};
  mods[1] = {id("P.Temp"), A::DataType, {1, 7}, 250};
  mods[2] = {opcua::NodeId(0, 2258), A::Value, {1, 9}, 250};
  std::vector<opcua::ModifyMonitoredItem*> mod_pointers{&mods[0], &mods[1], &mods[2]};
  test::run_sync(m.manager->modify_monitored_items(ctx, mod_pointers));
  std::vector<opcua::MonitoredItemRef> refs{{id("P.Temp"), A::Value, {1, 1}},
                                            {id("@diag/UaSessions"), A::Value, {1, 6}},
                                            {id("P.Temp"), A::DataType, {1, 7}}};
  std::vector<opcua::MonitoredItemRef*> ref_pointers{&refs[0], &refs[1], &refs[2]};
  test::run_sync(
      m.manager->set_monitoring_mode(ctx, opcua::MonitoringMode::Sampling, ref_pointers));
  test::run_sync(
      m.manager->set_monitoring_mode(ctx, opcua::MonitoringMode::Disabled, ref_pointers));
  test::run_sync(m.manager->delete_monitored_items(ctx, ref_pointers));
  std::vector<opcua::MonitoredItemRef*> none{&refs[2]};
  test::run_sync(m.manager->delete_monitored_items(ctx, none));
  std::vector<std::string> log;
  for (int i = 0; i < 2000 && log.size() < 4; ++i) {
    auto more = worker.take_log();
    log.insert(log.end(), more.begin(), more.end());
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);  // nothing more comes
  auto more = worker.take_log();
  log.insert(log.end(), more.begin(), more.end());
  EXPECT_THAT(log, ElementsAre("modify 1.1/250", "mode enabled 1.1,1.6", "mode disabled 1.1,1.6",
                               "unsubscribe 1.1,1.6"));
}

TEST_F(Services, MonitoredItemFailuresAndShortReplies) {
  std::vector<opcua::CreateMonitoredItem> items(2);
  items[0].node_id = id("A");
  items[0].handle = {2, 1};
  items[1].node_id = id("B");
  items[1].handle = {2, 2};
  std::vector<opcua::CreateMonitoredItem*> pointers{&items[0], &items[1]};
  worker.set_short_replies(true);
  test::run_sync(m.manager->create_monitored_items(ctx, pointers));
  EXPECT_EQ(items[0].status, opcua::status::Good);
  EXPECT_EQ(items[1].status, opcua::status::BadNotConnected);
  std::vector<std::string> log;
  for (int i = 0; i < 2000 && log.size() < 2; ++i) {
    auto more = worker.take_log();
    log.insert(log.end(), more.begin(), more.end());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_THAT(log, ElementsAre("subscribe A@2.1/0,B@2.2/0", "unsubscribe 2.2"));
  worker.set_mode(ScriptedWorker::Mode::Drop);
  test::run_sync(m.manager->create_monitored_items(ctx, pointers));
  EXPECT_EQ(items[0].status, opcua::status::BadNotConnected);
  EXPECT_EQ(items[1].status, opcua::status::BadNotConnected);
}

}  // namespace
}  // namespace korvo
