#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "opcua/status_codes.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using opcua::StatusCode;
using test::WorkerHarness;

namespace st = opcua::status;

constexpr std::uint32_t kUnknownItemId = 0xC0040007u;
constexpr std::uint32_t kServerUnavailable = 0x800706BAu;
constexpr std::uint32_t kInvalidArg = 0x80070057u;

SubscribeEntry entry(const std::string& id, std::uint32_t handle, double interval_ms) {
  return SubscribeEntry{id, ItemHandle{1, handle}, interval_ms};
}

// The ids in the source's group of that name, as the server holds them.
std::multiset<std::string> members(const WorkerHarness& h, std::string_view group) {
  std::multiset<std::string> out;
  for (const auto& [handle, g] : h.source->groups()) {
    if (g.name != group) continue;
    for (const auto& [sh, m] : g.members) out.insert(m.item_id);
  }
  return out;
}

std::vector<std::uint32_t> refs(WorkerHarness& h, const std::string& id) {
  const auto& counts = h.state().items.at(id).band_refs;
  return {counts.begin(), counts.end()};
}

// The counts every record must have: one per enabled registration.
void expect_counts_match_register(WorkerHarness& h) {
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> expected;
  for (const auto& [handle, ref] : h.state().monitored) {
    auto& v = expected[ref.item_id.str()];
    v.resize(h.state().band_count);
    if (ref.enabled) ++v[ref.band];
  }
  for (const auto& [id, item] : h.state().items) {
    auto it = expected.find(id.view());
    const std::vector<std::uint32_t> want =
        it == expected.end() ? std::vector<std::uint32_t>(h.state().band_count, 0) : it->second;
    ASSERT_EQ(item.band_refs, want) << id;
  }
  ASSERT_EQ(h.worker->check_item_accounts(), "");
}

struct ConnectedHarness : WorkerHarness {
  explicit ConnectedHarness(DaConfig config = default_da_config())
      : WorkerHarness(std::move(config)) {
    for (const char* id : {"A", "B", "C", "D"}) source->set_item(id);
    connect();
  }
  std::vector<SubscribeResult> subscribe(std::vector<SubscribeEntry> entries) {
    return worker->subscribe_items(entries);
  }
};

TEST(BandForInterval, LargestRateNotAboveTheRequest) {
  ConnectedHarness h;  // rates 1000, 5000, 60000
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<double, std::size_t>> cases = {
      {0, 0},
      {500, 0},
      {1000, 0},
      {3000, 0},
      {4999, 0},
      {5000, 1},
      {59999, 1},
      {60000, 2},
      {120000, 2},
      {1e7, 2},
      {-1, 0},
      {nan, 0},
      {999.9, 0},
      {5000.5, 1},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), 2}};
  for (const auto& [interval, band] : cases) {
    EXPECT_EQ(h.worker->band_for_interval(interval), band) << interval;
  }

  DaConfig none = default_da_config();
  none.sampling_rates_ms.clear();
  WorkerHarness empty(none);
  EXPECT_EQ(empty.worker->band_for_interval(5000), 0u);
  EXPECT_EQ(empty.worker->band_rate_ms(0), 1000u);
}

TEST(Subscribe, RevisedIntervalIsTheEffectiveBandAfterCounting) {
  ConnectedHarness h;
  auto first = h.subscribe({entry("A", 1, 5000)});
  ASSERT_EQ(first[0].status, StatusCode());
  EXPECT_EQ(first[0].revised_interval_ms, 5000);
  EXPECT_EQ(members(h, "korvo-band-1"), std::multiset<std::string>{"A"});

  // A faster second subscriber moves the item: out of band 1's group first,
  // then into band 0's.
  h.source->clear_calls();
  auto second = h.subscribe({entry("A", 2, 1000)});
  EXPECT_EQ(second[0].revised_interval_ms, 1000);
  EXPECT_EQ(refs(h, "A"), (std::vector<std::uint32_t>{1, 1, 0}));
  EXPECT_TRUE(members(h, "korvo-band-1").empty());
  EXPECT_EQ(members(h, "korvo-band-0"), std::multiset<std::string>{"A"});
  std::vector<std::string> ops;
  for (const auto& c : h.source->calls()) {
    if (c.op != "add_group") ops.push_back(c.op + (c.active ? " active" : ""));
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"remove_items", "add_items active"}));

  // A slower third subscriber gets the rate the item is really polled at.
  auto third = h.subscribe({entry("A", 3, 60000)});
  EXPECT_EQ(third[0].revised_interval_ms, 1000);

  // Without the fast subscriber the item goes back to band 1.
  EXPECT_EQ(h.worker->serve_unsubscribe(WorkerRequest::Unsubscribe{{ItemHandle{1, 2}}}),
            "unsubscribe 1 items");
  EXPECT_EQ(refs(h, "A"), (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(members(h, "korvo-band-1"), std::multiset<std::string>{"A"});
  EXPECT_TRUE(members(h, "korvo-band-0").empty());
  EXPECT_EQ(h.state().items.at("A").slot, ItemSlot::in_band(1));
}

TEST(Subscribe, InitialValueIsAFreshUsableStoredValueOrWaiting) {
  struct Case {
    const char* name;
    std::optional<StatusCode> status;
    Duration age;
    bool stored_used;
  };
  const Case cases[] = {
      {"good 100 ms old", std::nullopt, 100ms, true},
      {"uncertain 100 ms old", st::Uncertain, 100ms, true},
      {"aged exactly the window", StatusCode(), 1000ms, true},
      {"a millisecond older", StatusCode(), 1001ms, false},
      {"bad 100 ms old", st::BadNoCommunication, 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaConfig config = default_da_config();
    config.source_timestamp = TimestampMode::Poll;
    ConnectedHarness h(config);
    WorkerItem& item = h.worker->item_entry("A");
    opcua::DataValue stored(opcua::Variant(42.0));
    stored.status = c.status;
    stored.source_timestamp = opcua::DateTime::from_ticks(1);
    stored.server_timestamp = opcua::DateTime::from_ticks(2);
    stored.source_picoseconds = 7;
    item.value = stored;
    item.value_time = h.clock.now();
    h.clock.advance(c.age);

    const auto now = h.clock.wall_now();
    auto r = h.subscribe({entry("A", 1, 1000)});
    ASSERT_EQ(r[0].status, StatusCode());
    EXPECT_EQ(r[0].initial_value.server_timestamp, now);
    const WorkerItem& after = h.state().items.at("A");
    if (c.stored_used) {
      EXPECT_EQ(r[0].initial_value.value, stored.value);
      EXPECT_EQ(r[0].initial_value.status, c.status);
      EXPECT_EQ(r[0].initial_value.source_picoseconds, 7);
      // "poll" time stamps: the source time stamp is the time of the answer.
      EXPECT_EQ(r[0].initial_value.source_timestamp, now);
      EXPECT_TRUE(h.state().initial_pending.empty());
      EXPECT_TRUE(after.value);
    } else {
      EXPECT_EQ(r[0].initial_value.status, st::BadWaitingForInitialData);
      EXPECT_FALSE(r[0].initial_value.value);
      EXPECT_FALSE(r[0].initial_value.source_timestamp);
      EXPECT_FALSE(after.value);
      EXPECT_FALSE(after.value_time);
      EXPECT_EQ(h.state().initial_pending, (std::set<std::string, std::less<>>{"A"}));
    }
  }
}

TEST(Subscribe, RefusalsRegisterNothing) {
  // Disconnected: refused, no record, nothing registered.
  {
    WorkerHarness h;
    h.source->set_item("A");
    auto r = h.worker->subscribe_items(std::vector{entry("A", 1, 5000)});
    EXPECT_EQ(r[0].status, st::BadNotConnected);
    EXPECT_EQ(r[0].initial_value.status, st::BadNotConnected);
    EXPECT_EQ(r[0].initial_value.server_timestamp, h.clock.wall_now());
    EXPECT_EQ(r[0].revised_interval_ms, 5000);
    EXPECT_FALSE(r[0].attributes.known);
    EXPECT_TRUE(h.state().monitored.empty());
    EXPECT_TRUE(h.state().items.empty());
  }
  // Unknown to the server: every group refuses it; the record stays with
  // its counts back where they were.
  {
    ConnectedHarness h;
    auto r = h.subscribe({entry("Nope", 1, 60000), entry("A", 2, 1000)});
    EXPECT_EQ(r[0].status, st::BadNodeIdUnknown);
    EXPECT_EQ(r[0].revised_interval_ms, 60000);
    EXPECT_EQ(r[1].status, StatusCode());
    EXPECT_EQ(h.state().monitored.size(), 1u);
    EXPECT_EQ(refs(h, "Nope"), (std::vector<std::uint32_t>{0, 0, 0}));
    expect_counts_match_register(h);
  }
}

// Refused by the active band group only: accepted all the same, and read
// from the on-demand group (for device reads in auto and device mode).
TEST(Subscribe, ItemRefusedByItsBandGroupIsAcceptedInTheOnDemandGroup) {
  for (ReadMode mode : {ReadMode::Auto, ReadMode::Device, ReadMode::Cache}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    DaConfig config = default_da_config();
    config.read_mode = mode;
    ConnectedHarness h(config);
    h.source->fail_item("add_items_active", "A", DaError::com(kInvalidArg, "AddItems", "no"));
    auto r = h.subscribe({entry("A", 1, 1000)});
    // The refusal is per item: it never marks the connection lost.
    EXPECT_TRUE(h.state().connected);
    EXPECT_EQ(r[0].status, StatusCode());
    EXPECT_TRUE(r[0].attributes.known);
    EXPECT_EQ(h.state().monitored.size(), 1u);
    EXPECT_TRUE(members(h, "korvo-band-0").empty());
    EXPECT_EQ(members(h, "korvo-ondemand"), std::multiset<std::string>{"A"});
    const WorkerItem& a = h.state().items.at("A");
    EXPECT_EQ(a.slot, ItemSlot::on_demand());
    // In cache mode too: offered to its band group again later.
    EXPECT_TRUE(a.refused);
  }
}

TEST(Subscribe, LostConnectionWhilePlacingRefusesOnceAndUnregisters) {
  ConnectedHarness h;
  h.source->fail_call("add_group", DaError::com(kServerUnavailable, "AddGroup", "gone"));
  auto r = h.subscribe({entry("A", 1, 1000), entry("B", 2, 1000)});
  EXPECT_EQ(r[0].status, st::BadNotConnected);
  EXPECT_EQ(r[1].status, st::BadNotConnected);
  EXPECT_FALSE(h.state().connected);
  EXPECT_TRUE(h.state().monitored.empty());
  expect_counts_match_register(h);
  // One loss, one warning and one BadNotConnected batch.
  std::size_t warnings = 0;
  for (const auto& t : h.log.texts(kWorkerTarget)) {
    if (t.find("considered disconnected") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  std::size_t published_a = 0;
  for (const auto& batch : h.sink.batches()) {
    for (const auto& u : batch.updates) {
      published_a += u.node_id == opcua::NodeId(2, "A") ? 1 : 0;
    }
  }
  EXPECT_EQ(published_a, 1u);
}

TEST(Subscribe, SameHandleAgainReplacesTheOldRegistration) {
  ConnectedHarness h;
  h.subscribe({entry("A", 1, 1000)});
  h.subscribe({entry("B", 1, 5000)});
  EXPECT_EQ(h.state().monitored.size(), 1u);
  EXPECT_EQ(h.state().monitored.at(ItemHandle{1, 1}).item_id, "B");
  EXPECT_EQ(refs(h, "A"), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(refs(h, "B"), (std::vector<std::uint32_t>{0, 1, 0}));
  expect_counts_match_register(h);
}

TEST(Subscribe, NewBandMembersAreAddedInBatchesWithEveryOutcomeAsIfAlone) {
  DaConfig config = default_da_config();
  config.add_chunk = 500;
  WorkerHarness h(config);
  std::vector<SubscribeEntry> entries;
  for (int i = 0; i < 1200; ++i) {
    const std::string id = "i" + std::to_string(i);
    if (i != 700) h.source->set_item(id);  // i700 is unknown to the server
    entries.push_back(entry(id, static_cast<std::uint32_t>(i + 1), 1000));
  }
  // i5 is refused by the active group but accepted for device reads.
  h.source->fail_item("add_items_active", "i5", DaError::com(kInvalidArg, "AddItems", "no"));
  h.connect();
  h.source->clear_calls();

  auto r = h.worker->subscribe_items(entries);
  std::vector<std::size_t> band_adds;
  for (const auto& c : h.source->calls()) {
    if (c.op == "add_items" && c.active) band_adds.push_back(c.item_ids.size());
  }
  // The group is created by a single add; then batches of 500; then the
  // two refused ids are tried alone, as their own subscribe would.
  EXPECT_EQ(band_adds, (std::vector<std::size_t>{1, 500, 500, 199, 1, 1}));
  EXPECT_EQ(members(h, "korvo-band-0").size(), 1198u);

  std::size_t accepted = 0;
  for (const auto& one : r) accepted += one.status == StatusCode() ? 1 : 0;
  EXPECT_EQ(accepted, 1199u);
  EXPECT_EQ(r[700].status, st::BadNodeIdUnknown);
  EXPECT_EQ(r[5].status, StatusCode());
  const WorkerItem& i5 = h.state().items.at("i5");
  EXPECT_EQ(i5.slot, ItemSlot::on_demand());
  EXPECT_TRUE(i5.limp && i5.refused);
  EXPECT_EQ(h.state().initial_pending.size(), 1199u);
  expect_counts_match_register(h);
}

// A reconnect re-adds the subscribed items in the same batches, so that a
// restart of a large server does not cost one round trip per item.
TEST(Subscribe, ReconnectReAddsInBatches) {
  DaConfig config = default_da_config();
  config.add_chunk = 500;
  WorkerHarness h(config);
  std::vector<SubscribeEntry> entries;
  for (int i = 0; i < 1200; ++i) {
    const std::string id = "i" + std::to_string(i);
    h.source->set_item(id);
    entries.push_back(entry(id, static_cast<std::uint32_t>(i + 1), i < 1000 ? 1000 : 5000));
  }
  h.connect();
  h.worker->subscribe_items(entries);
  h.worker->mark_disconnected(DaError::not_connected());
  h.source->clear_calls();
  h.log.clear();

  h.worker->connect_source();
  ASSERT_TRUE(h.state().connected);
  std::vector<std::size_t> adds;
  for (const auto& c : h.source->calls()) {
    if (c.op == "add_items") adds.push_back(c.item_ids.size());
  }
  // Per band: its group is created with one item, then batches.
  EXPECT_EQ(adds, (std::vector<std::size_t>{1, 500, 499, 1, 199}));
  EXPECT_EQ(members(h, "korvo-band-0").size(), 1000u);
  EXPECT_EQ(members(h, "korvo-band-1").size(), 200u);
  const auto info = h.log.texts(kWorkerTarget);
  EXPECT_NE(std::find(info.begin(), info.end(), "re-activated 1200 items after connect (0 failed)"),
            info.end());
  expect_counts_match_register(h);
}

TEST(Subscribe, BatchesStopAtALostConnection) {
  DaConfig config = default_da_config();
  config.add_chunk = 2;
  WorkerHarness h(config);
  // "y" comes first but its band's batches come after band 0's.
  h.source->set_item("y");
  std::vector<SubscribeEntry> entries = {entry("y", 100, 5000)};
  for (int i = 0; i < 7; ++i) {
    const std::string id = "i" + std::to_string(i);
    h.source->set_item(id);
    entries.push_back(entry(id, static_cast<std::uint32_t>(i + 1), 1000));
  }
  h.connect();
  // Single add of i0 (call 1), batch i1 i2 (call 2), batch i3 i4 lost.
  h.source->fail_call("add_items", DaError::com(kServerUnavailable, "AddItems", "gone"), 3);
  auto r = h.worker->subscribe_items(entries);
  EXPECT_EQ(r[0].status, st::BadNotConnected);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(r[i + 1].status, i < 3 ? StatusCode() : st::BadNotConnected) << i;
  }
  // The dead server is not asked again, for "y" neither.
  EXPECT_EQ(h.source->count("add_items"), 3u);
  EXPECT_FALSE(h.state().connected);
  EXPECT_EQ(h.state().monitored.size(), 3u);
  std::size_t warnings = 0;
  for (const auto& t : h.log.texts(kWorkerTarget)) {
    warnings += t.find("considered disconnected") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1u);
  expect_counts_match_register(h);
}

// The asker of a subscribe gives up: whether the worker notices between
// batches or only when its answer cannot be sent, nothing stays registered
// and no count stays above its earlier value.
TEST(Subscribe, AnswerTooLateIsUndone) {
  for (std::uint64_t add_chunk : {2u, 500u}) {
    SCOPED_TRACE(add_chunk);
    DaConfig config = default_da_config();
    config.add_chunk = add_chunk;
    ConnectedHarness h(config);
    h.source->set_item("X");
    // An earlier subscriber of A in band 1 stays counted; band 0's group
    // exists already.
    h.subscribe({entry("A", 9, 5000), entry("X", 8, 1000)});
    h.source->clear_calls();

    auto [tx, rx] = reply_channel<std::vector<SubscribeResult>>();
    WorkerRequest::Subscribe request{
        {entry("A", 1, 1000), entry("B", 2, 1000), entry("C", 3, 1000), entry("D", 4, 1000)},
        std::move(tx)};
    rx.close();
    EXPECT_EQ(h.worker->serve_subscribe(request), "subscribe 4 items: answered too late, dropped");

    EXPECT_EQ(h.state().monitored.size(), 2u);
    EXPECT_EQ(refs(h, "A"), (std::vector<std::uint32_t>{0, 1, 0}));
    for (const char* id : {"B", "C", "D"}) {
      auto it = h.state().items.find(id);
      if (it != h.state().items.end()) {
        EXPECT_EQ(it->second.band_refs, (std::vector<std::uint32_t>{0, 0, 0})) << id;
      }
    }
    EXPECT_EQ(h.state().items.at("A").slot, ItemSlot::in_band(1));
    expect_counts_match_register(h);
    const auto warns = h.log.texts(kWorkerTarget);
    EXPECT_NE(std::find(warns.begin(), warns.end(),
                        "a subscribe of 4 items was answered after the client stopped waiting; "
                        "the subscriptions were dropped again"),
              warns.end());
    // With small batches the worker notices between them and stops adding.
    bool d_added = false;
    for (const auto& c : h.source->calls()) {
      if (c.op == "add_items" && c.active) {
        d_added |= std::find(c.item_ids.begin(), c.item_ids.end(), "D") != c.item_ids.end();
      }
    }
    EXPECT_EQ(d_added, add_chunk == 500u);
  }
}

TEST(Subscribe, AnswerInTimeReachesTheAsker) {
  ConnectedHarness h;
  auto [tx, rx] = reply_channel<std::vector<SubscribeResult>>();
  WorkerRequest::Subscribe request{{entry("A", 1, 1000), entry("Nope", 2, 1000)}, std::move(tx)};
  EXPECT_EQ(h.worker->serve_subscribe(request), "subscribe 2 items: 1 refused");
  auto got = rx.wait_for(0ms);
  ASSERT_EQ(got.status, ReplyStatus::Answered);
  ASSERT_EQ(got.value->size(), 2u);
  EXPECT_EQ((*got.value)[1].status, st::BadNodeIdUnknown);
  EXPECT_EQ(h.state().monitored.size(), 1u);
}

TEST(Modify, MovesEnabledCountsAndOnlyTheBandOfDisabledOnes) {
  ConnectedHarness h;
  h.subscribe({entry("A", 1, 5000), entry("B", 2, 5000)});
  EXPECT_EQ(h.worker->serve_modify(
                WorkerRequest::Modify{{{ItemHandle{1, 1}, 1000}, {ItemHandle{7, 7}, 1000}}}),
            "modify 2 monitored items");
  EXPECT_EQ(refs(h, "A"), (std::vector<std::uint32_t>{1, 0, 0}));
  EXPECT_EQ(h.state().items.at("A").slot, ItemSlot::in_band(0));

  // Disabled: only the band changes; enabling counts it in the new band.
  h.worker->serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{ItemHandle{1, 2}}, true});
  EXPECT_EQ(refs(h, "B"), (std::vector<std::uint32_t>{0, 0, 0}));
  h.worker->serve_modify(WorkerRequest::Modify{{{ItemHandle{1, 2}, 60000}}});
  EXPECT_EQ(refs(h, "B"), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(h.state().monitored.at(ItemHandle{1, 2}).band, 2u);
  EXPECT_EQ(h.worker->serve_set_monitoring_mode(
                WorkerRequest::SetMonitoringMode{{ItemHandle{1, 2}}, false}),
            "set monitoring mode of 1 items (enabled)");
  EXPECT_EQ(refs(h, "B"), (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(h.state().items.at("B").slot, ItemSlot::in_band(2));
  expect_counts_match_register(h);
}

// Whether a request placed the item again shows in a DA call: the item is
// taken out of its band group first, so a placement adds it back.
TEST(SubscriptionRequests, WhichOnesPlaceTheItemAgain) {
  struct Case {
    const char* name;
    std::function<void(Worker&)> request;
    bool places;
  };
  const ItemHandle enabled{1, 1};
  const ItemHandle disabled{1, 2};
  const Case cases[] = {
      {"disable a disabled handle",
       [&](Worker& w) {
         w.serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{disabled}, true});
       },
       false},
      {"enable an enabled handle",
       [&](Worker& w) {
         w.serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{enabled}, false});
       },
       false},
      {"mode of an unknown handle",
       [&](Worker& w) {
         w.serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{ItemHandle{5, 5}}, false});
       },
       false},
      {"modify an unknown handle",
       [&](Worker& w) {
         w.serve_modify(WorkerRequest::Modify{{{ItemHandle{5, 5}, 1000}}});
       },
       false},
      {"unsubscribe an unknown handle",
       [&](Worker& w) {
         w.serve_unsubscribe(WorkerRequest::Unsubscribe{{ItemHandle{5, 5}}});
       },
       false},
      {"modify a disabled handle, same band",
       [&](Worker& w) {
         w.serve_modify(WorkerRequest::Modify{{{disabled, 1000}}});
       },
       true},
      {"unsubscribe a disabled handle",
       [&](Worker& w) { w.serve_unsubscribe(WorkerRequest::Unsubscribe{{disabled}}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedHarness h;
    h.subscribe({entry("A", 1, 1000), entry("A", 2, 1000)});
    h.worker->serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{disabled}, true});
    const auto counts = refs(h, "A");
    h.worker->remove_from_group("A");
    h.source->clear_calls();
    c.request(*h.worker);
    EXPECT_EQ(h.source->count("add_items") > 0, c.places);
    EXPECT_EQ(refs(h, "A"), counts);
  }
}

TEST(SubscriptionRequests, LastSubscriberLeavingStartsTheGracePeriod) {
  ConnectedHarness h;
  h.subscribe({entry("A", 1, 1000), entry("A", 2, 5000)});
  h.worker->serve_unsubscribe(WorkerRequest::Unsubscribe{{ItemHandle{1, 1}}});
  EXPECT_FALSE(h.state().items.at("A").deactivate_at);
  const Instant left = h.clock.now();
  h.worker->serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{ItemHandle{1, 2}}, true});
  EXPECT_EQ(h.state().items.at("A").deactivate_at, left + 60s);
  // Still registered while disabled; the group keeps it until the grace ends.
  EXPECT_EQ(h.state().monitored.size(), 1u);
  EXPECT_EQ(members(h, "korvo-band-1"), std::multiset<std::string>{"A"});
}

// A monitored item disabled long enough for idle expiry to delete its
// record must come back when it is enabled again (or modified while
// enabled), not stay dead.
TEST(SubscriptionRequests, EnablingAnItemWhoseRecordExpiredRecreatesIt) {
  for (bool by_modify : {false, true}) {
    SCOPED_TRACE(by_modify);
    ConnectedHarness h;
    h.subscribe({entry("A", 1, 1000)});
    h.state().initial_pending.clear();
    if (by_modify) {
      h.worker->erase_item("A");
      h.worker->serve_modify(WorkerRequest::Modify{{{ItemHandle{1, 1}, 5000}}});
    } else {
      h.worker->serve_set_monitoring_mode(
          WorkerRequest::SetMonitoringMode{{ItemHandle{1, 1}}, true});
      h.worker->erase_item("A");
      h.worker->serve_set_monitoring_mode(
          WorkerRequest::SetMonitoringMode{{ItemHandle{1, 1}}, false});
    }
    ASSERT_TRUE(h.state().items.count("A"));
    const std::size_t band = by_modify ? 1 : 0;
    EXPECT_EQ(h.state().items.at("A").slot, ItemSlot::in_band(band));
    EXPECT_EQ(h.state().items.at("A").band_refs[band], 1u);
    EXPECT_TRUE(h.state().initial_pending.count("A"));
    expect_counts_match_register(h);
  }
}

// The register shares the id with the record; when the idle rule deletes the
// record of a disabled monitored item, the register must still know the id,
// and a new record of that id (here from another subscription) is the one
// the enabled item then counts in.
TEST(SubscriptionRequests, DisabledItemOutlivesItsExpiredRecord) {
  ConnectedHarness h;  // grace 60 s, idle 600 s
  h.subscribe({entry("A", 1, 1000)});
  h.worker->serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{ItemHandle{1, 1}}, true});
  h.clock.advance(601s);
  h.worker->expire_idle_items();
  ASSERT_FALSE(h.state().items.count("A"));
  EXPECT_EQ(h.state().monitored.at(ItemHandle{1, 1}).item_id, "A");
  EXPECT_TRUE(members(h, "korvo-band-0").empty());

  h.subscribe({entry("A", 2, 5000)});
  h.worker->serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{ItemHandle{1, 1}}, false});
  EXPECT_EQ(refs(h, "A"), (std::vector<std::uint32_t>{1, 1, 0}));
  EXPECT_EQ(h.state().items.at("A").slot, ItemSlot::in_band(0));
  expect_counts_match_register(h);

  h.worker->serve_unsubscribe(WorkerRequest::Unsubscribe{{ItemHandle{1, 1}, ItemHandle{1, 2}}});
  EXPECT_TRUE(h.state().monitored.empty());
  EXPECT_EQ(refs(h, "A"), (std::vector<std::uint32_t>{0, 0, 0}));
  expect_counts_match_register(h);
}

// A new record takes the text a subscribe shares instead of a copy, and
// holds its keeper as long as anything names the id: the record, and after
// idle expiry deleted that, a disabled monitored item. A record that exists
// already keeps its own text.
TEST(SubscriptionRequests, SharedIdTextLivesAsLongAsItsLastHolder) {
  ConnectedHarness h;  // grace 60 s, idle 600 s
  auto text = std::make_shared<const std::string>("A");
  const std::weak_ptr<const std::string> kept = text;
  SubscribeEntry first = entry("A", 1, 1000);
  first.shared_text = ItemId(*text, text);
  text.reset();
  h.subscribe({first});
  first = {};
  ASSERT_TRUE(h.state().items.count("A"));
  EXPECT_TRUE(h.state().items.find("A")->first.borrowed());
  EXPECT_FALSE(kept.expired());

  auto other = std::make_shared<const std::string>("A");
  const std::weak_ptr<const std::string> other_kept = other;
  SubscribeEntry second = entry("A", 2, 1000);
  second.shared_text = ItemId(*other, other);
  other.reset();
  h.subscribe({second});
  second = {};
  EXPECT_TRUE(other_kept.expired());
  h.worker->serve_unsubscribe(WorkerRequest::Unsubscribe{{ItemHandle{1, 2}}});

  h.worker->serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{ItemHandle{1, 1}}, true});
  h.clock.advance(601s);
  h.worker->expire_idle_items();
  ASSERT_FALSE(h.state().items.count("A"));
  EXPECT_FALSE(kept.expired());
  EXPECT_EQ(h.state().monitored.at(ItemHandle{1, 1}).item_id, "A");

  // Enabled again, the item's new record shares the register's text.
  h.worker->serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{ItemHandle{1, 1}}, false});
  ASSERT_TRUE(h.state().items.count("A"));
  EXPECT_TRUE(h.state().items.find("A")->first.borrowed());
  expect_counts_match_register(h);
  h.worker->serve_unsubscribe(WorkerRequest::Unsubscribe{{ItemHandle{1, 1}}});
  h.clock.advance(601s);
  h.worker->expire_idle_items();
  EXPECT_FALSE(h.state().items.count("A"));
  EXPECT_TRUE(kept.expired());
}

TEST(SubscriptionRequests, WorkWhileDisconnectedKeepsTheCounts) {
  ConnectedHarness h;
  h.subscribe({entry("A", 1, 1000), entry("B", 2, 5000)});
  h.worker->mark_disconnected(DaError::not_connected());
  h.source->clear_calls();
  h.worker->serve_modify(WorkerRequest::Modify{{{ItemHandle{1, 1}, 60000}}});
  h.worker->serve_set_monitoring_mode(WorkerRequest::SetMonitoringMode{{ItemHandle{1, 2}}, true});
  EXPECT_EQ(refs(h, "A"), (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(refs(h, "B"), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(h.source->count("add_items"), 0u);
  expect_counts_match_register(h);
}

// Random sequences of every subscription request, with reconnects and idle
// deletion in between: the counts always equal the enabled register.
TEST(SubscriptionRequests, CountsAlwaysEqualTheEnabledRegister) {
  std::mt19937 rng(20261214);
  DaConfig config = default_da_config();
  config.add_chunk = 3;
  ConnectedHarness h(config);
  const std::vector<std::string> ids = {"A", "B", "C", "D", "Nope"};
  const double intervals[] = {0, 1000, 5000, 7000, 60000, -1};
  auto pick = [&](auto n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto handle = [&] { return ItemHandle{1, static_cast<std::uint32_t>(pick(12))}; };
  for (int step = 0; step < 2000; ++step) {
    switch (pick(8)) {
      case 0:
      case 1: {
        std::vector<SubscribeEntry> batch;
        for (std::size_t n = pick(5) + 1; n > 0; --n) {
          batch.push_back(SubscribeEntry{ids[pick(ids.size())], handle(), intervals[pick(6)]});
        }
        h.subscribe(batch);
        break;
      }
      case 2:
        h.worker->serve_modify(WorkerRequest::Modify{{{handle(), intervals[pick(6)]}}});
        break;
      case 3:
        h.worker->serve_set_monitoring_mode(
            WorkerRequest::SetMonitoringMode{{handle(), handle()}, pick(2) == 0});
        break;
      case 4:
        h.worker->serve_unsubscribe(WorkerRequest::Unsubscribe{{handle()}});
        break;
      case 5:
        if (h.state().connected) {
          h.worker->mark_disconnected(DaError::not_connected());
        } else {
          h.worker->connect_source();
        }
        break;
      case 6: {
        const std::string& id = ids[pick(ids.size())];
        auto it = h.state().items.find(id);
        if (it != h.state().items.end() &&
            std::all_of(it->second.band_refs.begin(), it->second.band_refs.end(),
                        [](auto n) { return n == 0; })) {
          h.worker->erase_item(id);
        }
        break;
      }
      default:
        h.clock.advance(std::chrono::seconds(pick(120)));
        if (h.state().connected) h.worker->expire_idle_items();
        break;
    }
    ASSERT_NO_FATAL_FAILURE(expect_counts_match_register(h)) << "step " << step;
  }
}

}  // namespace
}  // namespace korvo
