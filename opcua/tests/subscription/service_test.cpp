// The monitored-item services with their node managers: what the manager
// sees, what the stack makes of its answers, and that every end of an item
// reaches it.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../log_capture.h"
#include "sub_fixture.h"

namespace opcua::testing {
namespace {

TEST(MonitoredItemService, NegativeOrNaNSamplingIntervalsAreRevisedBeforeTheManagerSeesThem) {
  World w;
  const auto sub = w.subscribe(1, 250);
  std::vector<MonitoredItemCreateRequest> items;
  for (const double requested : {-1.0, -5.0, std::nan(""), 0.0, 1000.0}) {
    items.push_back(item_request(NodeId(2, "A"), 1));
    items.back().requested_parameters.sampling_interval = requested;
  }
  const auto response = w.monitor(1, sub, items);
  EXPECT_EQ(w.manager->seen_intervals, (std::vector<double>{250, 250, 250, 0, 1000}));
  ASSERT_EQ(response.results.size(), 5u);
  EXPECT_EQ(response.results[0].revised_sampling_interval, 250);
}

TEST(MonitoredItemService, ABadStatusFromTheManagerCreatesNoItem) {
  World w;
  w.manager->refuse[NodeId(2, "Gone")] = status::BadNodeIdUnknown;
  const auto sub = w.subscribe(1);
  const auto response =
      w.monitor(1, sub, {item_request(NodeId(2, "Gone"), 1), item_request(NodeId(2, "A"), 2)});
  EXPECT_EQ(response.results[0].status_code, status::BadNodeIdUnknown);
  EXPECT_EQ(response.results[0].monitored_item_id, 0u);
  EXPECT_TRUE(response.results[1].status_code.is_good());
  EXPECT_EQ(w.engine->try_counts(1)->monitored_items, 1u);
  const std::vector<DataChange> batch{change("Gone", 5)};
  w.service.cache().notify_data_changes(batch);
  const auto got = w.taken(1);
  ASSERT_EQ(got.size(), 1u);  // only the initial value of "A"
  EXPECT_EQ(got[0].first, 2u);
  // Deleting the subscription ends only the created item at the manager.
  DeleteSubscriptionsRequest del;
  del.subscription_ids = {sub};
  run_coroutine(w.service.delete_subscriptions(w.context(1), del));
  EXPECT_EQ(w.manager->deleted, (std::vector<ItemHandle>{{sub, 2}}));
}

TEST(MonitoredItemService, RefusedBeforeTheManagerIsCalled) {
  struct Case {
    const char* name;
    ExtensionObject filter;
    std::uint32_t attribute;
    StatusCode expected;
  };
  const Case cases[] = {
      {"event filter",
       ExtensionObject::without_body(NodeId(0, ns0::EventFilter_Encoding_DefaultBinary)), 12,
       status::BadMonitoredItemFilterUnsupported},
      {"event filter on a Value",
       ExtensionObject::without_body(NodeId(0, ns0::EventFilter_Encoding_DefaultBinary)), 13,
       status::BadMonitoredItemFilterUnsupported},
      {"percent deadband",
       make_extension_object(filter(DataChangeTrigger::StatusValue, DeadbandType::Percent, 5)), 13,
       status::BadMonitoredItemFilterUnsupported},
      {"data-change filter on a non-Value attribute",
       make_extension_object(filter(DataChangeTrigger::StatusValue)), 4,
       status::BadFilterNotAllowed},
      {"negative deadband",
       make_extension_object(filter(DataChangeTrigger::StatusValue, DeadbandType::Absolute, -1)),
       13, status::BadDeadbandFilterInvalid},
      {"attribute 0", {}, 0, status::BadAttributeIdInvalid},
  };
  for (const auto& c : cases) {
    World w;
    const auto sub = w.subscribe(1);
    auto req = item_request(NodeId(2, "A"), 1);
    req.item_to_monitor.attribute_id = c.attribute;
    req.requested_parameters.filter = c.filter;
    const auto response = w.monitor(1, sub, {req});
    EXPECT_EQ(response.results[0].status_code, c.expected) << c.name;
    EXPECT_TRUE(w.manager->seen_intervals.empty()) << c.name;
  }
  World w;
  const auto sub = w.subscribe(1);
  EXPECT_EQ(w.monitor(1, sub, {item_request(NodeId(5, "nobody"), 1)}).results[0].status_code,
            status::BadNodeIdUnknown);
  EXPECT_EQ(w.monitor(1, 999, {item_request(NodeId(2, "A"), 1)}).response_header.service_result,
            status::BadSubscriptionIdInvalid);
}

// Items a limit refuses get BadTooManyMonitoredItems, and the call that
// lost them says so once in the log: how many, which limit and the setting
// that changes it. A second call right after is held back.
TEST(MonitoredItemService, ItemsCutByALimitAreNamedInOneWarning) {
  struct Case {
    const char* name;
    std::uint32_t per_sub, server_wide, asked;
    std::size_t good;
    const char* words;
  };
  const Case cases[] = {
      {"per subscription", 3, 0, 5, 3,
       "2 of 5 items refused with BadTooManyMonitoredItems: 2 by the limit of 3 monitored items "
       "per subscription (set by max_monitored_items_per_sub)"},
      {"server-wide, below the subscription's", 10, 4, 6, 4,
       "2 of 6 items refused with BadTooManyMonitoredItems: 2 by the server-wide limit of 4 "
       "monitored items (set by max_monitored_items)"},
      {"no limit reached", 0, 0, 5, 5, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    subscription::EngineLimits limits;
    limits.max_monitored_items_per_sub = c.per_sub;
    limits.max_monitored_items = c.server_wide;
    World w(limits);
    LogCapture log;
    const auto sub = w.subscribe(1);
    std::vector<MonitoredItemCreateRequest> items;
    for (std::uint32_t i = 0; i < c.asked; ++i) items.push_back(item_request(NodeId(2, "A"), i));
    const auto response = w.monitor(1, sub, items);
    ASSERT_EQ(response.results.size(), c.asked);
    for (std::size_t i = 0; i < c.asked; ++i)
      EXPECT_EQ(response.results[i].status_code,
                i < c.good ? status::Good : status::BadTooManyMonitoredItems)
          << i;
    const auto lines = log.find(LogLevel::Warn, "CreateMonitoredItems");
    if (!c.words) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.words), std::string::npos) << lines[0];
    w.monitor(1, sub, {item_request(NodeId(2, "A"), 99)});
    EXPECT_EQ(log.find(LogLevel::Warn, "CreateMonitoredItems").size(), 1u) << "rate-limited";
  }
}

// An absolute deadband is for numbers: once the first value shows text the
// item is refused, and the manager that made it hears that it ended.
TEST(MonitoredItemService, AnAbsoluteDeadbandOnTextIsRefused) {
  World w;
  const auto sub = w.subscribe(1);
  const auto deadband = filter(DataChangeTrigger::StatusValue, DeadbandType::Absolute, 1);
  const auto response = w.monitor(1, sub,
                                  {item_request(NodeId(2, "Text"), 1, 10, deadband),
                                   item_request(NodeId(2, "A"), 2, 10, deadband)});
  EXPECT_EQ(response.results[0].status_code, status::BadFilterNotAllowed);
  EXPECT_EQ(response.results[0].monitored_item_id, 0u);
  EXPECT_TRUE(response.results[1].status_code.is_good());
  ASSERT_EQ(w.manager->deleted_nodes.size(), 1u);
  EXPECT_EQ(w.manager->deleted_nodes[0], NodeId(2, "Text"));
}

TEST(MonitoredItemService, EveryEndOfAnItemReachesTheManager) {
  enum class Path { DeleteItems, DeleteSubscriptions, CloseSession, LifetimeExpiry, Shutdown };
  for (const auto path : {Path::DeleteItems, Path::DeleteSubscriptions, Path::CloseSession,
                          Path::LifetimeExpiry, Path::Shutdown}) {
    World w;
    w.standard();
    std::vector<ItemHandle> expected{{w.sub1, 1}, {w.sub1, 2}};
    switch (path) {
      case Path::DeleteItems: {
        DeleteMonitoredItemsRequest r;
        r.subscription_id = w.sub1;
        r.monitored_item_ids = {1, 2, 77};
        const auto response = run_coroutine(w.service.delete_monitored_items(w.context(1), r));
        EXPECT_EQ(response.results[2], status::BadMonitoredItemIdInvalid);
        break;
      }
      case Path::DeleteSubscriptions: {
        DeleteSubscriptionsRequest r;
        r.subscription_ids = {w.sub1};
        run_coroutine(w.service.delete_subscriptions(w.context(1), r));
        break;
      }
      case Path::CloseSession:  // also what a session time-out does
        run_coroutine(w.service.close_session(w.context(1)));
        break;
      case Path::LifetimeExpiry:
        for (int i = 0; i < 9; ++i) w.cycle();
        expected.push_back({w.sub2, 1});
        break;
      case Path::Shutdown:
        run_coroutine(w.service.shutdown(w.context(0)));
        expected.push_back({w.sub2, 1});
        break;
    }
    auto deleted = w.manager->deleted;
    auto by_id = [](const ItemHandle& a, const ItemHandle& b) {
      return std::pair(a.subscription_id, a.monitored_item_id) <
             std::pair(b.subscription_id, b.monitored_item_id);
    };
    std::sort(deleted.begin(), deleted.end(), by_id);
    EXPECT_EQ(deleted, expected) << static_cast<int>(path);
    // Each item counts once made and once ended: the server gives memory
    // back after a mass of either.
    EXPECT_EQ(w.engine->item_turnover(), 3 + expected.size()) << static_cast<int>(path);
  }
}

// A manager may lend the text of a node id it keeps anyway: the stack then
// holds the lender's keeper instead of a copy, once per node, until the last
// item of the node ends; the items work as with a copy (found by node id and
// by key, ended at the manager under their node id). A text that is not the
// node id's is not taken.
TEST(MonitoredItemService, ALentNodeIdTextStandsForTheStacksCopy) {
  World w;
  const auto lent = std::make_shared<const std::string>("Lent");
  const auto other = std::make_shared<const std::string>("Other");
  w.manager->lend[NodeId(2, "Lent")] = lent;
  w.manager->lend[NodeId(2, "B")] = other;
  const auto sub = w.subscribe(1);
  w.monitor(1, sub,
            {item_request(NodeId(2, "Lent"), 11), item_request(NodeId(2, "Lent"), 12),
             item_request(NodeId(2, "B"), 13)});
  EXPECT_EQ(lent.use_count(), 3);  // the test's, the manager's and the node's
  EXPECT_EQ(other.use_count(), 2);
  EXPECT_EQ(w.taken(1).size(), 3u);  // initial values

  const auto key = w.manager->keys[0];
  w.service.cache().notify_data_changes(std::vector<DataChange>{change("Lent", 1)});
  w.service.cache().notify_data_changes(std::vector{KeyedChange{key, DataValue(Variant(2.0))}});
  std::vector<std::pair<std::uint32_t, double>> got;
  for (const auto& [handle, value] : w.taken(1))
    got.emplace_back(handle, *value.value->get_if<double>());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::pair<std::uint32_t, double>>{{11, 1}, {11, 2}, {12, 1}, {12, 2}}));

  // A second create of the node finds the same slot (its key is the same).
  w.monitor(1, sub, {item_request(NodeId(2, "Lent"), 14)});
  EXPECT_EQ(w.manager->keys.back(), key);
  EXPECT_EQ(lent.use_count(), 3);

  DeleteMonitoredItemsRequest r;
  r.subscription_id = sub;
  r.monitored_item_ids = {1, 2};
  run_coroutine(w.service.delete_monitored_items(w.context(1), r));
  EXPECT_EQ(lent.use_count(), 3);  // item 4 still watches the node
  r.monitored_item_ids = {4};
  run_coroutine(w.service.delete_monitored_items(w.context(1), r));
  EXPECT_EQ(lent.use_count(), 2);
  EXPECT_EQ(w.manager->deleted_nodes,
            (std::vector<NodeId>{NodeId(2, "Lent"), NodeId(2, "Lent"), NodeId(2, "Lent")}));
  // The node's slot is free again: a new item of it is made from its own id.
  w.manager->lend.clear();
  w.monitor(1, sub, {item_request(NodeId(2, "Lent"), 15)});
  w.drain(1);
  w.service.cache().notify_data_changes(std::vector<DataChange>{change("Lent", 3)});
  ASSERT_EQ(w.taken(1).size(), 1u);
}

// With no TransferSubscriptions, a closed session's subscriptions could never
// be reached again: they end with it, and so do those of a session that
// went without closing (a subscription created as its session timed out).
TEST(MonitoredItemService, SubscriptionsEndWithTheirSession) {
  World w;
  w.standard();
  w.publish(1);
  run_coroutine(w.service.close_session(w.context(1)));
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_TRUE(w.answers[0].second.response_header.service_result.is_bad());
  EXPECT_EQ(w.manager->deleted.size(), 2u);  // session 1's two items, at once
  EXPECT_EQ(w.engine->summary().subscriptions, 1u);

  const auto orphan = w.subscribe(3);
  w.monitor(3, orphan, {item_request(NodeId(2, "A"), 31)});
  run_coroutine(w.service.close_sessions_except(w.context(0), {2}, 3));  // made before 3
  EXPECT_EQ(w.manager->deleted.size(), 2u);
  run_coroutine(w.service.close_sessions_except(w.context(0), {2}, 4));
  EXPECT_EQ(w.manager->deleted.size(), 3u);
  EXPECT_EQ(w.engine->summary().subscriptions, 1u);  // session 2's stays
}

// Server-wide bounds: subscriptions and items of all sessions together, and
// lifetimes bounded in time.
TEST(MonitoredItemService, ServerWideLimitsHold) {
  subscription::EngineLimits limits;
  limits.max_subscriptions = 2;
  limits.max_monitored_items = 3;
  limits.max_lifetime_ms = 60000;
  World w(limits);
  const auto a = w.subscribe(1);
  const auto b = w.subscribe(2);
  CreateSubscriptionRequest third;
  third.requested_publishing_interval = 100;
  EXPECT_EQ(w.engine->create_subscription(3, third, w.now).response_header.service_result,
            status::BadTooManySubscriptions);

  auto created =
      w.monitor(1, a, {item_request(NodeId(2, "A"), 1), item_request(NodeId(2, "B"), 2)});
  created = w.monitor(2, b, {item_request(NodeId(2, "A"), 3), item_request(NodeId(2, "B"), 4)});
  EXPECT_TRUE(created.results[0].status_code.is_good());
  EXPECT_EQ(created.results[1].status_code, status::BadTooManyMonitoredItems);
  // Room comes back when items end.
  run_coroutine(w.service.close_session(w.context(1)));
  created = w.monitor(2, b, {item_request(NodeId(2, "B"), 4)});
  EXPECT_TRUE(created.results[0].status_code.is_good());

  // A long interval with the largest counts lives no longer than the
  // bound allows (three keep-alive periods at the least).
  CreateSubscriptionRequest slow;
  slow.requested_publishing_interval = 10000;
  slow.requested_lifetime_count = 100000;
  slow.requested_max_keep_alive_count = 10000;
  const auto revised = w.engine->create_subscription(1, slow, w.now);
  EXPECT_EQ(revised.revised_lifetime_count * revised.revised_publishing_interval, 60000);
  EXPECT_EQ(revised.revised_max_keep_alive_count, 2u);
}

// ResendData: the newest value of every reporting item comes once more,
// for the owning session only.
TEST(MonitoredItemService, ResendDataSendsTheNewestValuesAgain) {
  World w;
  w.standard();
  EXPECT_TRUE(w.taken(1).empty());
  EXPECT_EQ(w.engine->resend_data(2, w.sub1), status::BadUserAccessDenied);
  EXPECT_EQ(w.engine->resend_data(1, 999), status::BadSubscriptionIdInvalid);
  EXPECT_EQ(w.engine->resend_data(1, w.sub1), status::Good);
  std::vector<std::uint32_t> handles;
  for (const auto& [h, v] : w.taken(1)) handles.push_back(h);
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(handles, (std::vector<std::uint32_t>{11, 12}));
}

// A create whose manager call is still waiting: the cache does not wait for
// it, and the item is undone at the manager when its subscription went away
// meanwhile.
TEST(MonitoredItemService, ACreateInFlight) {
  World w;
  w.standard();
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  w.manager->gate = &gate;
  CreateMonitoredItemsRequest r;
  r.subscription_id = w.sub1;
  r.items_to_create = {item_request(NodeId(2, "C"), 30)};
  auto created =
      asio::co_spawn(io, w.service.create_monitored_items(w.context(1), r), asio::use_future);
  while (!w.manager->waiting) io.run_one();

  // Another thread pushes values meanwhile: it returns without the create.
  auto notified = std::async(std::launch::async, [&] {
    const std::vector<DataChange> batch{change("A", 6), change("C", 6)};
    w.service.cache().notify_data_changes(batch);
  });
  ASSERT_EQ(notified.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(w.taken(2).size(), 1u);

  // The subscription goes away before the manager answers.
  DeleteSubscriptionsRequest del;
  del.subscription_ids = {w.sub1};
  run_coroutine(w.service.delete_subscriptions(w.context(1), del));
  w.manager->deleted.clear();
  gate.cancel();
  io.run();
  const auto response = created.get();
  EXPECT_EQ(response.results[0].status_code, status::BadSubscriptionIdInvalid);
  EXPECT_EQ(w.manager->deleted, (std::vector<ItemHandle>{{w.sub1, 3}}));
}

// A change that arrives while the manager creates an item finds no item yet;
// it follows the initial value when it is newer and is left out when older.
// An initial value without a source time (a placeholder while the first read
// is under way) is never newer. Only a change of the key the item gets
// counts: its own node's, or for an alias the other node's.
TEST(MonitoredItemService, AChangeDuringTheCreateFollowsTheInitialValueWhenNewer) {
  const auto newer = DateTime::from_ticks(2'000'000);
  struct Case {
    const char* name;
    std::vector<const char*> created;  // the new items' nodes, client handles 30, 31...
    const char* changed;
    std::optional<DateTime> source;
    std::vector<double> expected;  // of every new item
    std::optional<DateTime> initial = DateTime::from_ticks(1'000'000);
  };
  const Case cases[] = {
      {"newer", {"C"}, "C", newer, {0.0, 6.0}},
      {"older", {"C"}, "C", DateTime::from_ticks(500'000), {0.0}},
      {"another node", {"C"}, "D", newer, {0.0}},
      {"two items of one node", {"C", "C"}, "C", newer, {0.0, 6.0}},
      {"alias", {"Alias"}, "Target", newer, {0.0, 6.0}},
      {"the alias's own node", {"Alias"}, "Alias", newer, {0.0}},
      {"initial value without a time", {"C"}, "C", newer, {0.0, 6.0}, std::nullopt},
      {"neither with a time", {"C"}, "C", std::nullopt, {0.0, 6.0}, std::nullopt},
      {"a change without a time", {"C"}, "C", std::nullopt, {0.0}},
  };
  for (const auto& k : cases) {
    World w;
    w.standard();
    asio::io_context io;
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    w.manager->gate = &gate;
    w.manager->initial_source = k.initial;
    CreateMonitoredItemsRequest r;
    r.subscription_id = w.sub1;
    for (std::size_t i = 0; i < k.created.size(); ++i)
      r.items_to_create.push_back(
          item_request(NodeId(2, k.created[i]), 30 + static_cast<std::uint32_t>(i)));
    auto created =
        asio::co_spawn(io, w.service.create_monitored_items(w.context(1), r), asio::use_future);
    while (!w.manager->waiting) io.run_one();
    const std::vector<DataChange> batch{change(k.changed, 6, k.source)};
    w.service.cache().notify_data_changes(batch);
    gate.cancel();
    io.run();
    const auto response = created.get();
    std::map<std::uint32_t, std::vector<double>> values;
    for (const auto& [handle, value] : w.taken(1))
      values[handle].push_back(*value.value->get_if<double>());
    for (std::size_t i = 0; i < k.created.size(); ++i) {
      ASSERT_EQ(response.results[i].status_code, status::Good) << k.name;
      EXPECT_EQ(values[30 + static_cast<std::uint32_t>(i)], k.expected) << k.name << " " << i;
    }
  }
}

// The key handed to the manager works while the create is under way: a
// change sent with it follows the initial value, as one by node id does. An
// abandoned create leaves no key behind.
TEST(MonitoredItemService, AKeyIsGoodWhileItsCreateIsUnderWay) {
  World w;
  w.standard();
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  w.manager->gate = &gate;
  w.manager->initial_source = DateTime::from_ticks(1'000'000);
  CreateMonitoredItemsRequest r;
  r.subscription_id = w.sub1;
  r.items_to_create = {item_request(NodeId(2, "C"), 30)};
  auto created =
      asio::co_spawn(io, w.service.create_monitored_items(w.context(1), r), asio::use_future);
  while (!w.manager->waiting) io.run_one();
  const auto key = w.manager->keys.back();
  KeyedChange c{key, DataValue(Variant(6.0))};
  c.value.source_timestamp = DateTime::from_ticks(2'000'000);
  w.service.cache().notify_data_changes(std::span<const KeyedChange>(&c, 1));
  gate.cancel();
  io.run();
  ASSERT_EQ(created.get().results[0].status_code, status::Good);
  std::vector<double> values;
  for (const auto& [handle, value] : w.taken(1)) values.push_back(*value.value->get_if<double>());
  EXPECT_EQ(values, (std::vector<double>{0.0, 6.0}));

  // Refused by the manager: the key of D is stale at once.
  w.manager->gate = nullptr;
  w.manager->refuse[NodeId(2, "D")] = status::BadNodeIdUnknown;
  w.monitor(1, w.sub1, {item_request(NodeId(2, "D"), 31)});
  const auto refused = w.manager->keys.back();
  w.manager->refuse.clear();
  w.monitor(1, w.sub1, {item_request(NodeId(2, "E"), 32)});
  w.drain(1);
  w.service.cache().notify_data_changes(std::vector{KeyedChange{refused, DataValue(Variant(1.0))}});
  EXPECT_TRUE(w.taken(1).empty());
}

TEST(MonitoredItemService, ModifyRevisesAndReachesTheManager) {
  World w;
  w.standard();
  ModifyMonitoredItemsRequest r;
  r.subscription_id = w.sub1;
  r.timestamps_to_return = TimestampsToReturn::Both;
  MonitoredItemModifyRequest m;
  m.monitored_item_id = 2;
  m.requested_parameters.client_handle = 99;
  m.requested_parameters.sampling_interval = -1;
  m.requested_parameters.queue_size = 0;
  auto events = m;
  events.requested_parameters.filter =
      ExtensionObject::without_body(NodeId(0, ns0::EventFilter_Encoding_DefaultBinary));
  r.items_to_modify = {m, events};
  const auto response = run_coroutine(w.service.modify_monitored_items(w.context(1), r));
  EXPECT_EQ(response.results[1].status_code, status::BadMonitoredItemFilterUnsupported);
  EXPECT_EQ(response.results[0].revised_sampling_interval, 100);
  EXPECT_EQ(response.results[0].revised_queue_size, 1u);
  ASSERT_EQ(w.manager->modified.size(), 1u);
  EXPECT_EQ(w.manager->modified[0].handle, (ItemHandle{w.sub1, 2}));
  EXPECT_EQ(w.manager->modified[0].sampling_interval, 100);
  const std::vector<DataChange> batch{change("B", 3)};
  w.service.cache().notify_data_changes(batch);
  const auto got = w.taken(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 99u);
}

// Nodes of the stack's own managers are sampled through their read; the
// manager's create is not asked.
class TickingManager : public NodeManager {
 public:
  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 0; }
  std::string manager_name() const override { return "standard"; }
  asio::awaitable<void> read(const RequestContext&, double, TimestampsToReturn,
                             std::span<ReadItem* const> items) override {
    ++reads;
    for (auto* item : items)
      item->set_result(DataValue(Variant(static_cast<std::uint32_t>(reads))));
    co_return;
  }
  int reads = 0;
};

TEST(MonitoredItemService, TheStackSamplesItsOwnNodes) {
  auto engine = std::make_shared<subscription::Engine>();
  auto ticking = std::make_shared<TickingManager>();
  auto recording = std::make_shared<RecordingManager>();
  subscription::SubscriptionService service(engine, {ticking, recording}, 1);
  NullServer server;
  RequestContext context;
  context.session_id = 1;
  context.server = &server;
  auto now = subscription::Clock::now();
  CreateSubscriptionRequest s;
  s.requested_publishing_interval = 100;
  s.publishing_enabled = true;
  const auto sub = engine->create_subscription(1, s, now).subscription_id;
  CreateMonitoredItemsRequest r;
  r.subscription_id = sub;
  r.items_to_create = {item_request(NodeId(0, 2258u), 1), item_request(NodeId(2, "A"), 2)};
  r.items_to_create[0].requested_parameters.sampling_interval = 0;
  const auto created = run_coroutine(service.create_monitored_items(context, r));
  EXPECT_TRUE(created.results[0].status_code.is_good());
  EXPECT_EQ(created.results[0].revised_sampling_interval,
            engine->limits().min_sampling_interval_ms);
  EXPECT_EQ(recording->seen_intervals.size(), 1u);  // only the application's node

  std::vector<PublishResponse> answers;
  for (int i = 0; i < 3; ++i) {
    engine->publish(
        1, {}, [&](PublishResponse p) { answers.push_back(std::move(p)); }, now);
    now += std::chrono::milliseconds(100);
    run_coroutine(service.tick(context, now));
  }
  ASSERT_EQ(answers.size(), 3u);
  std::vector<std::uint32_t> counter;
  for (const auto& a : answers)
    for (const auto& [handle, value] : notifications(a))
      if (handle == 1) counter.push_back(*value.value->get_if<std::uint32_t>());
  // The read at the create is the first value.
  EXPECT_EQ(counter, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // Ending the item does not bother the standard manager either.
  run_coroutine(service.shutdown(context));
  EXPECT_EQ(recording->deleted.size(), 1u);
}

}  // namespace
}  // namespace opcua::testing
