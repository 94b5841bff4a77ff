/*
 * Tests of item routing and NodeManager defaults. Read and call items reach the manager that
 * claims their namespace, and unclaimed items get a status. Read timestamps are cut by finish_read
 * after the manager answers. A manager that overrides nothing optional gets the documented
 * defaults. Ns0Manager answers attributes from its table, with values from a callback. Recorder
 * counts the items it receives and writes its namespace as the value, so each answer shows which
 * manager gave it.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "server/routing.h"

namespace opcua::server {
namespace {

using namespace opcua::testing;

// Records what it was given and answers every item it owns.
class Recorder : public NodeManager {
 public:
  explicit Recorder(std::uint16_t ns) : ns_(ns) {}
  bool is_own_node(const NodeId& n) const override { return n.namespace_index() == ns_; }
  std::string manager_name() const override { return "recorder"; }
  // Both timestamps are always set, so only a later filter can remove them; the Int32 value is the
  // manager's namespace.
  asio::awaitable<void> read(const RequestContext&, double, TimestampsToReturn,
                             std::span<ReadItem* const> items) override {
    reads += items.size();
    for (auto* i : items) {
      DataValue v(Variant(std::int32_t{ns_}));
      v.source_timestamp = DateTime::from_ticks(1);
      v.server_timestamp = DateTime::from_ticks(2);
      i->set_result(v);
    }
    co_return;
  }
  // Counts items and marks each Good, without looking at object or method.
  asio::awaitable<void> call(const RequestContext&, std::span<CallItem* const> items) override {
    calls += items.size();
    for (auto* i : items) i->status = status::Good;
    co_return;
  }
  std::size_t reads = 0;
  std::size_t calls = 0;

 private:
  std::uint16_t ns_;
};

// Implements nothing beyond what is required.
class Bare : public NodeManager {
 public:
  bool is_own_node(const NodeId& n) const override { return n.namespace_index() == 4; }
  std::string manager_name() const override { return "bare"; }
};

// Items 0 and 2 share namespace 2 and go to a (two reads), item 1 goes to b, and item 3 in
// namespace 9 has no owner.
TEST(Routing, ItemsGoToTheirOwnerAndUnclaimedNodesAreUnknown) {
  auto a = std::make_shared<Recorder>(2);
  auto b = std::make_shared<Recorder>(3);
  ManagerList managers{a, b};
  FakeServer server;
  std::vector<ReadItem> items(4);
  items[0].node_id = NodeId(2, "x");
  items[1].node_id = NodeId(3, "y");
  items[2].node_id = NodeId(2, 5u);
  items[3].node_id = NodeId(9, "nobody");
  run_sync(route_read(managers, server.context(), 0, TimestampsToReturn::Both, items));
  EXPECT_EQ(a->reads, 2u);
  EXPECT_EQ(b->reads, 1u);
  // The value 3 shows b, not a, answered item 1.
  EXPECT_EQ(*items[1].result.value->get_if<std::int32_t>(), 3);
  EXPECT_EQ(items[3].result.status_or_good(), status::BadNodeIdUnknown);

  // Calls go by the method's namespace, whatever the object.
  std::vector<CallItem> calls(2);
  // Call 0 has its object in namespace 0 but its method in namespace 3, so it reaches b.
  calls[0].object_id = NodeId(0, 85u);
  calls[0].method_id = NodeId(3, "Reset");
  // Call 1 has an object in b's namespace but a method in namespace 8 with no owner, so b still
  // saw one call.
  calls[1].object_id = NodeId(3, "obj");
  calls[1].method_id = NodeId(8, "m");
  run_sync(route_call(managers, server.context(), calls));
  EXPECT_EQ(b->calls, 1u);
  EXPECT_EQ(calls[0].status, status::Good);
  EXPECT_EQ(calls[1].status, status::BadMethodInvalid);
}

TEST(Routing, TimestampsAreFilteredAfterTheManagerAnswers) {
  ManagerList managers{std::make_shared<Recorder>(2)};
  FakeServer server;
  struct Case {
    TimestampsToReturn which;
    bool source;
    bool server;
  };
  const Case cases[] = {{TimestampsToReturn::Source, true, false},
                        {TimestampsToReturn::Server, false, true},
                        {TimestampsToReturn::Both, true, true},
                        {TimestampsToReturn::Neither, false, false}};
  for (const auto& c : cases) {
    std::vector<ReadItem> items(1);
    items[0].node_id = NodeId(2, "x");
    // Recorder ignores which; after finish_read with Source, for example, the source stamp stays
    // and the server stamp is gone.
    run_sync(route_read(managers, server.context(), 0, c.which, items));
    finish_read(items, c.which);
    EXPECT_EQ(items[0].result.source_timestamp.has_value(), c.source) << static_cast<int>(c.which);
    EXPECT_EQ(items[0].result.server_timestamp.has_value(), c.server) << static_cast<int>(c.which);
  }
}

TEST(NodeManagerDefaults, AnswerAsDocumented) {
  Bare bare;
  FakeServer server;
  const auto ctx = server.context();
  // The same item is used for both history calls.
  HistoryItem h;
  HistoryItem* hs[] = {&h};
  run_sync(bare.history_read_raw_modified(ctx, hs));
  EXPECT_EQ(h.status, status::BadHistoryOperationUnsupported);
  // Reset so the next check shows that history_update set the status itself.
  h.status = status::Good;
  run_sync(bare.history_update(ctx, hs));
  EXPECT_EQ(h.status, status::BadHistoryOperationUnsupported);

  RegisterNodeItem r;
  r.node_id = NodeId(4, "n");
  RegisterNodeItem* rs[] = {&r};
  run_sync(bare.register_nodes(ctx, rs));
  // The default registration hands back the same id.
  EXPECT_EQ(r.registered_id, r.node_id);

  EXPECT_EQ(bare.query(ctx), status::BadServiceUnsupported);
  EXPECT_EQ(bare.add_nodes(ctx), status::BadServiceUnsupported);
  EXPECT_EQ(bare.add_references(ctx), status::BadServiceUnsupported);
  EXPECT_EQ(bare.delete_nodes(ctx), status::BadServiceUnsupported);
  EXPECT_EQ(bare.delete_references(ctx), status::BadServiceUnsupported);
  EXPECT_FALSE(bare.owns_server_events());
  EXPECT_FALSE(bare.takes_nodes_under_other_managers());

  // A default read leaves the items unknown rather than inventing values.
  ReadItem item;
  item.node_id = NodeId(4, "n");
  ReadItem* items[] = {&item};
  run_sync(bare.read(ctx, 0, TimestampsToReturn::Both, items));
  EXPECT_EQ(item.result.status_or_good(), status::BadNodeIdUnknown);
}

TEST(StandardNamespace, AnswersAttributesFromTheTableAndLiveValues) {
  // The value callback answers only id 2259, with Int32 0; every other id gets nullopt. The call
  // handler does nothing.
  Ns0Manager ns0(
      [](std::uint32_t id, const RequestContext*) -> std::optional<DataValue> {
        if (id == 2259) return DataValue(Variant(std::int32_t{0}));
        return std::nullopt;
      },
      [](const RequestContext&, CallItem&) {});
  // More than 5000 nodes shows the full table is loaded, not a handful.
  EXPECT_GT(ns0.node_count(), 5000u);
  struct Case {
    std::uint32_t node;
    AttributeId attribute;
    Variant expected;
  };
  const Case cases[] = {
      {85, AttributeId::BrowseName, Variant(QualifiedName(0, String("Objects")))},
      {85, AttributeId::NodeClass, Variant(std::int32_t{1})},
      {2253, AttributeId::EventNotifier, Variant(std::uint8_t{0})},  // no events served
      // MinimumSamplingInterval as the NodeSet gives it, else 0.
      {2254, AttributeId::MinimumSamplingInterval, Variant(1000.0)},  // ServerArray
      {2255, AttributeId::MinimumSamplingInterval, Variant(1000.0)},  // NamespaceArray
      {2256, AttributeId::MinimumSamplingInterval, Variant(1000.0)},  // ServerStatus
      {2267, AttributeId::MinimumSamplingInterval, Variant(1000.0)},  // ServiceLevel
      {2264, AttributeId::MinimumSamplingInterval, Variant(1000.0)},  // SoftwareVersion
      {2258, AttributeId::MinimumSamplingInterval, Variant(0.0)},     // CurrentTime
      {2259, AttributeId::Value, Variant(std::int32_t{0})},           // live
      {2255, AttributeId::DataType, Variant(NodeId(0, 12u))},
      {2255, AttributeId::ValueRank, Variant(std::int32_t{1})},
      {24, AttributeId::IsAbstract, Variant(true)},   // BaseDataType
      {58, AttributeId::IsAbstract, Variant(false)},  // BaseObjectType
      {35, AttributeId::InverseName, Variant(LocalizedText(String(""), String("OrganizedBy")))},
      {11492, AttributeId::Executable, Variant(true)},   // GetMonitoredItems: served
      {12886, AttributeId::Executable, Variant(false)},  // RequestServerStateChange: not
      // ArrayDimensions as the NodeSet gives them, else one 0 per dimension.
      {12169, AttributeId::ArrayDimensions, Variant::array(std::vector<std::uint32_t>{3})},
      {24187, AttributeId::ArrayDimensions, Variant::array(std::vector<std::uint32_t>{0, 8})},
      {12047, AttributeId::ArrayDimensions,  // ImageItemType, a variable type
       Variant::array(std::vector<std::uint32_t>{0, 0})},
      {2255, AttributeId::ArrayDimensions, Variant::array(std::vector<std::uint32_t>{0})},
      {2256, AttributeId::ArrayDimensions, Variant()},             // a scalar
      {2258, AttributeId::MinimumSamplingInterval, Variant(0.0)},  // none in the NodeSet
      // Its own description, not one of its enumeration's fields.
      {120, AttributeId::Description, Variant(LocalizedText())},
  };
  // Each case must yield a value; the message prints the node and the value read.
  for (const auto& c : cases) {
    const auto v = ns0.read_attribute(NodeId(0, c.node), c.attribute);
    ASSERT_TRUE(v.value) << c.node;
    EXPECT_EQ(*v.value, c.expected) << c.node << " " << v.value->to_string();
  }
  // The ModellingRule enumeration strings come from the table.
  const auto strings =
      ns0.read_attribute(NodeId(0, 7612u), AttributeId::Value);  // NamingRuleType EnumValues
  EXPECT_TRUE(strings.value.has_value());
  // An object node has no Value attribute.
  EXPECT_EQ(ns0.read_attribute(NodeId(0, 85u), AttributeId::Value).status_or_good(),
            status::BadAttributeIdInvalid);
  EXPECT_EQ(ns0.read_attribute(NodeId(0, 999999u), AttributeId::NodeId).status_or_good(),
            status::BadNodeIdUnknown);
  // A string identifier does not match the numeric node with the same digits.
  EXPECT_EQ(ns0.read_attribute(NodeId(0, "85"), AttributeId::NodeId).status_or_good(),
            status::BadNodeIdUnknown);
}

}  // namespace
}  // namespace opcua::server
