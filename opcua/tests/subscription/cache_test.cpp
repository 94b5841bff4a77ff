// The subscription cache: routing of changed values to the monitored items
// that watch them, with each item's mode, filter and queue.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "sub_fixture.h"

namespace opcua::testing {
namespace {

using subscription::passes_filter;

std::vector<std::uint32_t> handles(const std::vector<std::pair<std::uint32_t, DataValue>>& n) {
  std::vector<std::uint32_t> out;
  for (const auto& [h, v] : n) out.push_back(h);
  return out;
}

TEST(SubscriptionCache, OneBatchReachesEveryWatcherOnceAndSkipsUnwatchedNodes) {
  World w;
  w.standard();
  const std::vector<DataChange> batch{change("A", 1.5), change("Nobody", 7), change("B", 2.5)};
  w.service.cache().notify_data_changes(batch);

  const auto one = w.taken(1);
  ASSERT_EQ(one.size(), 2u);
  std::map<std::uint32_t, double> got;
  for (const auto& [h, v] : one) got[h] = *v.value->get_if<double>();
  EXPECT_EQ(got, (std::map<std::uint32_t, double>{{11, 1.5}, {12, 2.5}}));
  const auto two = w.taken(2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].first, 21u);
  EXPECT_EQ(*two[0].second.value->get_if<double>(), 1.5);
  // Nothing more is waiting: the next answers are keep-alives.
  EXPECT_TRUE(w.taken(1).empty());
}

TEST(SubscriptionCache, WatchersOfOneNodeComeAndGoWithoutLosingOrDoublingChanges) {
  World w;
  const auto sub = w.subscribe(1);
  w.monitor(1, sub,
            {item_request(NodeId(2, "A"), 1), item_request(NodeId(2, "A"), 2),
             item_request(NodeId(2, "A"), 3), item_request(NodeId(2, "A"), 4)});
  w.drain(1);
  struct Step {
    std::vector<std::uint32_t> deleted;  // monitored item ids (the handles here)
    std::vector<std::uint32_t> added;    // client handles of new items on "A"
    std::vector<std::uint32_t> reached;  // the handles the next change reaches
  };
  const std::vector<Step> steps = {
      {{}, {}, {1, 2, 3, 4}}, {{2}, {}, {1, 3, 4}}, {{1, 4}, {}, {3}},
      {{3}, {}, {}},          {{}, {5}, {5}},       {{}, {6}, {5, 6}},
  };
  double value = 0;
  for (const auto& step : steps) {
    if (!step.deleted.empty()) {
      DeleteMonitoredItemsRequest r;
      r.subscription_id = sub;
      r.monitored_item_ids = step.deleted;
      run_coroutine(w.service.delete_monitored_items(w.context(1), r));
    }
    if (!step.added.empty()) {
      for (const auto handle : step.added)
        w.monitor(1, sub, {item_request(NodeId(2, "A"), handle)});
      w.drain(1);  // the initial values
    }
    value += 1;
    w.service.cache().notify_data_changes(std::vector<DataChange>{change("A", value)});
    auto got = handles(w.taken(1));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, step.reached) << "after value " << value;
  }
}

// Many nodes watched, then dropped and watched again in a scattered order:
// every change still finds exactly the items of its node.
TEST(SubscriptionCache, ManyNodesComeAndGoAndEachChangeStillFindsItsItems) {
  World w;
  const auto sub = w.subscribe(1);
  constexpr std::uint32_t kNodes = 600;
  const auto node = [](std::uint32_t i) {
    return i % 2 ? NodeId(2, "Plant/Area/Tag" + std::to_string(i)) : NodeId(2, i);
  };
  std::vector<MonitoredItemCreateRequest> requests;
  for (std::uint32_t i = 0; i < kNodes; ++i) requests.push_back(item_request(node(i), i, 1));
  const auto created = w.monitor(1, sub, requests);
  w.drain(1);
  const auto reached = [&](double value) {
    std::vector<DataChange> batch;
    for (std::uint32_t i = 0; i < kNodes; ++i)
      batch.push_back({DataValue(Variant(value)), node(i), AttributeId::Value});
    w.service.cache().notify_data_changes(batch);
    auto got = handles(w.taken(1));
    std::sort(got.begin(), got.end());
    return got;
  };
  std::set<std::uint32_t> live;
  for (std::uint32_t i = 0; i < kNodes; ++i) live.insert(i);
  DeleteMonitoredItemsRequest drop;
  drop.subscription_id = sub;
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    if ((i * 7919u) % 5 < 3) {
      drop.monitored_item_ids.push_back(created.results[i].monitored_item_id);
      live.erase(i);
    }
  }
  run_coroutine(w.service.delete_monitored_items(w.context(1), drop));
  EXPECT_EQ(reached(1), std::vector<std::uint32_t>(live.begin(), live.end()));

  // Half of the dropped nodes come back under new client handles.
  requests.clear();
  for (std::uint32_t i = 0; i < kNodes; i += 2) {
    if (live.count(i)) continue;
    requests.push_back(item_request(node(i), kNodes + i, 1));
    live.insert(kNodes + i);
  }
  w.monitor(1, sub, requests);
  w.drain(1);
  EXPECT_EQ(reached(2), std::vector<std::uint32_t>(live.begin(), live.end()));
}

KeyedChange keyed(NotifyKey key, double value) {
  return KeyedChange{key, DataValue(Variant(value))};
}

// The keys handed to the manager reach the same items as the node ids; a
// key goes stale with the last item of its node and never reaches an item
// of another node that took its place.
TEST(SubscriptionCache, KeysReachTheItemsOfTheirNodeAndGoStaleWithThem) {
  World w;
  w.standard();
  const auto& keys = w.manager->keys;  // A (11), B (12), A (21)
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys[0] && keys[1]);
  EXPECT_EQ(keys[0], keys[2]);
  EXPECT_NE(keys[0], keys[1]);
  const auto key_a = keys[0];
  const auto key_b = keys[1];

  w.service.cache().notify_data_changes(std::vector{keyed(key_a, 1.5), keyed(key_b, 2.5)});
  std::map<std::uint32_t, double> got;
  for (const auto& [h, v] : w.taken(1)) got[h] = *v.value->get_if<double>();
  EXPECT_EQ(got, (std::map<std::uint32_t, double>{{11, 1.5}, {12, 2.5}}));
  const auto two = w.taken(2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(*two[0].second.value->get_if<double>(), 1.5);

  // B's only item ends; an item of C comes (it may take B's place).
  DeleteMonitoredItemsRequest del;
  del.subscription_id = w.sub1;
  del.monitored_item_ids = {2};
  run_coroutine(w.service.delete_monitored_items(w.context(1), del));
  w.monitor(1, w.sub1, {item_request(NodeId(2, "C"), 13)});
  w.drain(1);
  const auto key_c = w.manager->keys.back();
  EXPECT_NE(key_c, key_b);
  const NotifyKey nowhere{1000000, 1};
  w.service.cache().notify_data_changes(
      std::vector{keyed(key_b, 7), keyed(nowhere, 8), keyed(NotifyKey{}, 9)});
  EXPECT_TRUE(w.taken(1).empty());
  w.service.cache().notify_data_changes(std::vector{keyed(key_c, 3.5)});
  const auto c = w.taken(1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].first, 13u);
  // A's items still share their key, whatever came and went.
  w.service.cache().notify_data_changes(std::vector{keyed(key_a, 4.5)});
  EXPECT_EQ(handles(w.taken(1)), std::vector<std::uint32_t>{11});
  EXPECT_EQ(handles(w.taken(2)), std::vector<std::uint32_t>{21});
}

// A node-id change that carries a key goes by the key while it is good (the
// node id is not even looked at) and by the node id once the key is stale:
// a sender holding an old key loses nothing.
TEST(SubscriptionCache, AChangeWithAKeyFallsBackToItsNodeIdOnceTheKeyIsStale) {
  World w;
  w.standard();
  const auto key_a = w.manager->keys[0];
  const auto key_b = w.manager->keys[1];
  auto with_key = [](const char* node, double v, NotifyKey key) {
    auto c = change(node, v);
    c.key = key;
    return c;
  };
  w.service.cache().notify_data_changes(std::vector{with_key("Elsewhere", 1.5, key_a)});
  EXPECT_EQ(handles(w.taken(1)), std::vector<std::uint32_t>{11});
  EXPECT_EQ(handles(w.taken(2)), std::vector<std::uint32_t>{21});

  // B's key goes stale with its item; a new item of B gets a new key, and a
  // change with the old key still reaches it by node id.
  DeleteMonitoredItemsRequest del;
  del.subscription_id = w.sub1;
  del.monitored_item_ids = {2};
  run_coroutine(w.service.delete_monitored_items(w.context(1), del));
  w.monitor(1, w.sub1, {item_request(NodeId(2, "B"), 14)});
  w.drain(1);
  ASSERT_NE(w.manager->keys.back(), key_b);
  w.service.cache().notify_data_changes(
      std::vector{with_key("B", 2.5, key_b), with_key("Nobody", 3.5, key_b)});
  const auto got = w.taken(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 14u);
  EXPECT_EQ(*got[0].second.value->get_if<double>(), 2.5);
}

TEST(SubscriptionCache, DisabledItemsQueueNothingAndResumeWithTheNewestValue) {
  World w;
  w.standard();
  SetMonitoringModeRequest mode;
  mode.subscription_id = w.sub1;
  mode.monitoring_mode = MonitoringMode::Disabled;
  mode.monitored_item_ids = {1};  // handle 11 on "A"
  run_coroutine(w.service.set_monitoring_mode(w.context(1), mode));
  const std::vector<DataChange> batch{change("A", 3), change("A", 4)};
  w.service.cache().notify_data_changes(batch);
  EXPECT_TRUE(w.taken(1).empty());
  EXPECT_EQ(w.taken(2).size(), 2u);  // the other session's item is not affected

  mode.monitoring_mode = MonitoringMode::Reporting;
  run_coroutine(w.service.set_monitoring_mode(w.context(1), mode));
  const auto resumed = w.taken(1);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(*resumed[0].second.value->get_if<double>(), 4.0);
  // The manager heard both mode changes.
  ASSERT_EQ(w.manager->modes.size(), 2u);
  EXPECT_EQ(w.manager->modes[0].first, MonitoringMode::Disabled);
  EXPECT_EQ(w.manager->modes[1].first, MonitoringMode::Reporting);
}

TEST(SubscriptionCache, DefaultFilterDropsTimestampOnlyChanges) {
  World w;
  w.standard();
  const auto t1 = DateTime::from_ticks(1000);
  const auto t2 = DateTime::from_ticks(2000);
  std::vector<DataChange> batch{change("A", 0.0, t1), change("A", 0.0, t2)};
  w.service.cache().notify_data_changes(batch);
  // The initial value was 0.0 without a timestamp: only the timestamp moved.
  EXPECT_TRUE(w.taken(2).empty());
}

TEST(SubscriptionCache, FilterTable) {
  const auto v = [](double x, std::uint32_t status = 0, std::int64_t ts = 0) {
    DataValue d{Variant(x)};
    if (status) d.status = StatusCode(status);
    if (ts) d.source_timestamp = DateTime::from_ticks(ts);
    return d;
  };
  struct Case {
    const char* name;
    DataChangeFilter f;
    DataValue last, next;
    bool changed;
  };
  const Case cases[] = {
      {"status trigger ignores value", filter(DataChangeTrigger::Status), v(1), v(2), false},
      {"status trigger sees status", filter(DataChangeTrigger::Status), v(1), v(1, 0x80000000u),
       true},
      {"value change", filter(DataChangeTrigger::StatusValue), v(1), v(2), true},
      {"timestamp only", filter(DataChangeTrigger::StatusValue), v(1, 0, 5), v(1, 0, 6), false},
      {"timestamp trigger", filter(DataChangeTrigger::StatusValueTimestamp), v(1, 0, 5), v(1, 0, 6),
       true},
      {"inside deadband", filter(DataChangeTrigger::StatusValue, DeadbandType::Absolute, 0.5), v(1),
       v(1.5), false},
      {"beyond deadband", filter(DataChangeTrigger::StatusValue, DeadbandType::Absolute, 0.5), v(1),
       v(1.51), true},
      {"deadband still sees status",
       filter(DataChangeTrigger::StatusValue, DeadbandType::Absolute, 10), v(1), v(1, 0x40000000u),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(passes_filter(c.f, c.last, c.next), c.changed) << c.name;
  // Deadband over arrays: any element beyond it counts; another length too.
  const auto arr = [](std::vector<std::int32_t> x) { return DataValue(Variant::array(x)); };
  const auto dead = filter(DataChangeTrigger::StatusValue, DeadbandType::Absolute, 2);
  EXPECT_FALSE(passes_filter(dead, arr({1, 10}), arr({3, 8})));
  EXPECT_TRUE(passes_filter(dead, arr({1, 10}), arr({1, 13})));
  EXPECT_TRUE(passes_filter(dead, arr({1, 10}), arr({1})));
}

TEST(SubscriptionCache, QueueOverflowFollowsTheDiscardPolicy) {
  struct Case {
    bool discard_oldest;
    std::uint32_t queue_size;
    std::vector<double> expected;
    int overflow_at;  // index of the value flagged with the overflow bit, -1 none
  };
  const Case cases[] = {
      {true, 3, {3, 4, 5}, 0},
      {false, 3, {1, 2, 5}, 2},
      {true, 1, {5}, -1},
  };
  for (const auto& c : cases) {
    World w;
    const auto sub = w.subscribe(1);
    auto req = item_request(NodeId(2, "A"), 5, c.queue_size);
    req.requested_parameters.discard_oldest = c.discard_oldest;
    w.monitor(1, sub, {req});
    w.drain(1);
    std::vector<DataChange> batch;
    for (double x = 1; x <= 5; ++x) batch.push_back(change("A", x));
    w.service.cache().notify_data_changes(batch);
    const auto got = w.taken(1);
    ASSERT_EQ(got.size(), c.expected.size()) << c.discard_oldest << c.queue_size;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(*got[i].second.value->get_if<double>(), c.expected[i]);
      const bool overflow = got[i].second.status_or_good().code() & StatusCode::kOverflow;
      EXPECT_EQ(overflow, static_cast<int>(i) == c.overflow_at) << i;
    }
    // The newest value stays the filter's base, without the overflow bit:
    // the same value again is no change, the next one comes alone and clean.
    const std::vector<DataChange> again{change("A", 5)};
    w.service.cache().notify_data_changes(again);
    EXPECT_TRUE(w.taken(1).empty()) << c.discard_oldest << c.queue_size;
    const std::vector<DataChange> next{change("A", 6)};
    w.service.cache().notify_data_changes(next);
    const auto after = w.taken(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(*after[0].second.value->get_if<double>(), 6.0);
    EXPECT_TRUE(after[0].second.status_or_good().is_good());
  }
}

// Each notification carries the timestamps its item asks for; a value that
// was queued before a Modify keeps those it was queued with.
TEST(SubscriptionCache, TimestampsFollowTheItemAndQueuedValuesKeepTheirs) {
  const auto source = DateTime::from_ticks(1'000'000);
  const TimestampsToReturn all[] = {TimestampsToReturn::Source, TimestampsToReturn::Server,
                                    TimestampsToReturn::Both, TimestampsToReturn::Neither};
  const auto check = [&](const DataValue& v, TimestampsToReturn ts, const char* what) {
    const bool want_source = ts == TimestampsToReturn::Source || ts == TimestampsToReturn::Both;
    const bool want_server = ts == TimestampsToReturn::Server || ts == TimestampsToReturn::Both;
    EXPECT_EQ(v.source_timestamp.has_value(), want_source) << what << static_cast<int>(ts);
    if (want_source) {
      EXPECT_EQ(*v.source_timestamp, source);
    }
    EXPECT_EQ(v.server_timestamp.has_value(), want_server) << what << static_cast<int>(ts);
  };
  for (const auto ts : all) {
    const auto other =
        ts == TimestampsToReturn::Neither ? TimestampsToReturn::Both : TimestampsToReturn::Neither;
    World w;
    const auto sub = w.subscribe(1);
    w.monitor(1, sub, {item_request(NodeId(2, "A"), 5)}, ts);
    w.drain(1);
    const std::vector<DataChange> first{change("A", 1, source)};
    w.service.cache().notify_data_changes(first);
    auto got = w.taken(1);
    ASSERT_EQ(got.size(), 1u);
    check(got[0].second, ts, "sent ");

    const std::vector<DataChange> queued{change("A", 2, source)};
    w.service.cache().notify_data_changes(queued);
    ModifyMonitoredItemsRequest modify;
    modify.subscription_id = sub;
    modify.timestamps_to_return = other;
    MonitoredItemModifyRequest m;
    m.monitored_item_id = 1;
    m.requested_parameters.client_handle = 5;
    m.requested_parameters.sampling_interval = -1;
    m.requested_parameters.queue_size = 10;
    modify.items_to_modify = {m};
    run_coroutine(w.service.modify_monitored_items(w.context(1), modify));
    const std::vector<DataChange> later{change("A", 3, source)};
    w.service.cache().notify_data_changes(later);
    got = w.taken(1);
    ASSERT_EQ(got.size(), 2u);
    check(got[0].second, ts, "queued before the modify ");
    check(got[1].second, other, "after the modify ");
  }
}

TEST(SubscriptionCache, AnItemKeyedUnderAnotherNodeGetsThatNodesChanges) {
  World w;
  const auto sub = w.subscribe(1);
  w.monitor(1, sub, {item_request(NodeId(2, "Alias"), 9)});
  w.drain(1);
  const std::vector<DataChange> own{change("Alias", 1)};
  w.service.cache().notify_data_changes(own);
  EXPECT_TRUE(w.taken(1).empty());
  const std::vector<DataChange> target{change("Target", 2)};
  w.service.cache().notify_data_changes(target);
  EXPECT_EQ(handles(w.taken(1)), std::vector<std::uint32_t>{9});

  // An item of the other node itself shares its key; either outlives the other.
  w.monitor(1, sub, {item_request(NodeId(2, "Target"), 10)});
  w.drain(1);
  DeleteMonitoredItemsRequest del;
  del.subscription_id = sub;
  del.monitored_item_ids = {2};  // "Target"
  run_coroutine(w.service.delete_monitored_items(w.context(1), del));
  const std::vector<DataChange> again{change("Target", 3)};
  w.service.cache().notify_data_changes(again);
  EXPECT_EQ(handles(w.taken(1)), std::vector<std::uint32_t>{9});
  // The manager hears of the alias under its own node.
  del.monitored_item_ids = {1};
  run_coroutine(w.service.delete_monitored_items(w.context(1), del));
  EXPECT_EQ(w.manager->deleted_nodes,
            (std::vector<NodeId>{NodeId(2, "Target"), NodeId(2, "Alias")}));
}

// An index range selects what the item sees: the initial value too, and the
// filter compares only the selected part.
TEST(SubscriptionCache, AnIndexRangeAppliesBeforeTheFilter) {
  World w;
  const auto sub = w.subscribe(1);
  auto ranged = item_request(NodeId(2, "A"), 1);
  ranged.item_to_monitor.index_range = String("1");
  auto malformed = item_request(NodeId(2, "A"), 2);
  malformed.item_to_monitor.index_range = String("1:1");
  const auto created = w.monitor(1, sub, {ranged, malformed});
  EXPECT_TRUE(created.results[0].status_code.is_good());
  EXPECT_EQ(created.results[1].status_code, status::BadIndexRangeInvalid);
  EXPECT_EQ(w.manager->created.size(), 1u);  // the malformed one never reached it

  const auto initial = w.taken(1);  // the manager's scalar 0.0 has no element 1
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0].second.status_or_good(), status::BadIndexRangeNoData);

  auto array = [](std::vector<double> v) {
    return DataChange{DataValue(Variant::array(std::move(v))), NodeId(2, "A"), AttributeId::Value};
  };
  const std::vector<DataChange> changes{array({1, 2, 3}), array({9, 2, 3}), array({9, 5})};
  std::vector<Variant> seen;
  for (const auto& c : changes) {
    w.service.cache().notify_data_changes({&c, 1});
    for (const auto& [h, v] : w.taken(1)) seen.push_back(*v.value);
  }
  EXPECT_EQ(seen, (std::vector<Variant>{Variant::array(std::vector<double>{2}),
                                        Variant::array(std::vector<double>{5})}));
}

TEST(SubscriptionCache, CallFromAPlainThreadReturnsWhileAPublishIsParked) {
  World w;
  w.standard();
  w.publish(1);  // parked: nothing to send yet
  ASSERT_TRUE(w.answers.empty());
  std::thread worker([&] {
    const std::vector<DataChange> batch{change("A", 8)};
    w.service.cache().notify_data_changes(batch);
  });
  worker.join();
  EXPECT_TRUE(w.answers.empty());  // it leaves with the next cycle, not on the caller's thread
  w.cycle();
  ASSERT_EQ(w.answers.size(), 1u);
  EXPECT_EQ(handles(notifications(w.answers[0].second)), std::vector<std::uint32_t>{11});
}

TEST(SubscriptionCache, CallAfterShutdownIsHarmless) {
  auto w = std::make_unique<World>();
  w->standard();
  w->publish(1);
  const auto cache = w->service.cache();
  run_coroutine(w->service.shutdown(w->context(0)));
  ASSERT_EQ(w->answers.size(), 1u);
  EXPECT_EQ(status_change(w->answers[0].second), status::BadShutdown);
  const std::vector<DataChange> batch{change("A", 8)};
  cache.notify_data_changes(batch);
  w.reset();  // the server is gone; the cache still holds its engine
  cache.notify_data_changes(batch);
  SubscriptionCache empty(nullptr);
  empty.notify_data_changes(batch);
}

}  // namespace
}  // namespace opcua::testing
