#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "opcua/status_codes.h"
#include "placement.h"
#include "worker/codes.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::ops;
using test::subscribe;
using test::unsubscribe;
using test::WorkerHarness;

const DaError kServerDied = DaError::com(0x800706BAu, "AddItems", "The RPC server is unavailable.");
const DaError kInvalidArg = DaError::com(0x80070057u, "AddGroup", "The parameter is incorrect.");
const DaError kEFail = DaError::com(0x80004005u, "AddItems", "Unspecified error");
const DaError kBadType = DaError::com(0xC0040004u, "AddItems", "The server cannot convert.");

struct Connected : WorkerHarness {
  explicit Connected(DaConfig config = default_da_config()) : WorkerHarness(std::move(config)) {
    for (const char* id : {"a", "b", "c", "d"}) source->set_item(id);
    connect();
    source->clear_calls();
  }
};

// ---------------------------------------------------------------------------
// Placement and moves between bands

TEST(Placement, BandGroupIsCreatedOnceAndAnItemMovesToItsFastestBand) {
  Connected h;
  subscribe(h, "a", 1);
  EXPECT_EQ(ops(*h.source), (std::vector<std::string>{"add_group", "add_items"}));
  const auto band1 = h.source->group_named("korvo-band-1");
  ASSERT_TRUE(band1);
  EXPECT_EQ(h.source->groups().at(*band1).rate_ms, 5000u);
  EXPECT_TRUE(h.source->calls()[1].active);
  EXPECT_EQ(h.state().items.at("a").slot, ItemSlot::in_band(1));
  EXPECT_TRUE(h.state().items.at("a").attributes.known);

  // A second subscriber in the same band, and a slower one: no DA call.
  h.source->clear_calls();
  subscribe(h, "a", 1);
  subscribe(h, "a", 2);
  EXPECT_TRUE(h.source->calls().empty());

  // A faster subscriber: out of band 1 first, then into band 0.
  subscribe(h, "a", 0);
  EXPECT_EQ(ops(*h.source), (std::vector<std::string>{"add_group", "remove_items", "add_items"}));
  EXPECT_EQ(h.source->calls()[1].group, *band1);
  EXPECT_EQ(h.state().items.at("a").slot, ItemSlot::in_band(0));
  test::expect_matches_source(h);

  // The fast subscriber leaves: back to band 1 through the existing group.
  h.source->clear_calls();
  unsubscribe(h, "a", 0);
  EXPECT_EQ(ops(*h.source), (std::vector<std::string>{"remove_items", "add_items"}));
  EXPECT_EQ(h.state().items.at("a").slot, ItemSlot::in_band(1));
  test::expect_matches_source(h);
}

TEST(Placement, LastSubscriberLeavingStartsTheGraceOnceAndKeepsTheItemPlaced) {
  Connected h;
  subscribe(h, "a", 0);
  h.clock.advance(3s);
  unsubscribe(h, "a", 0);
  const WorkerItem& a = h.state().items.at("a");
  EXPECT_EQ(a.deactivate_at, h.clock.now() + 60s);
  EXPECT_EQ(a.slot, ItemSlot::in_band(0));
  // A running grace is not restarted.
  h.clock.advance(10s);
  h.worker->place_item("a");
  EXPECT_EQ(a.deactivate_at, h.clock.now() + 50s);
  // A new subscriber ends it.
  subscribe(h, "a", 0);
  EXPECT_FALSE(a.deactivate_at);
}

TEST(Placement, RefusedItemIsReadFromTheOnDemandGroupInAutoAndDeviceModes) {
  for (ReadMode mode : {ReadMode::Auto, ReadMode::Device}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    DaConfig config = default_da_config();
    config.read_mode = mode;
    Connected h(config);
    // Even E_FAIL, a connection loss for a whole call, is only an item result.
    h.source->fail_item("add_items_active", "a", kEFail);
    subscribe(h, "a", 1);
    const WorkerItem& a = h.state().items.at("a");
    // The per-item refusal is an item result, never a lost connection.
    EXPECT_TRUE(h.state().connected);
    EXPECT_EQ(a.slot, ItemSlot::on_demand());
    EXPECT_TRUE(a.limp && a.refused);
    EXPECT_EQ(a.limp_since, h.clock.now());
    ASSERT_EQ(h.state().bands[1].refused.size(), 1u);
    EXPECT_EQ(h.state().bands[1].refused[0]->first, "a");
    const auto warns = h.log.texts(kWorkerTarget);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0],
              "'a': LIMP MODE - the server refused to subscribe it (AddItems: HRESULT 0x80004005 "
              "Unspecified error); reading it from the device at its band rate");
    test::expect_matches_source(h);
  }
}

// The values of `id` handed to the UA side.
std::vector<opcua::DataValue> published(const WorkerHarness& h, const std::string& id) {
  std::vector<opcua::DataValue> out;
  for (const auto& b : h.sink.batches()) {
    for (const auto& u : b.updates) {
      if (u.node_id == opcua::NodeId(2, id)) out.push_back(u.value);
    }
  }
  return out;
}

// Cache mode reads no band item from the device, so it never limps: an item
// its band group refuses is not read at all until the group takes it, and
// its subscribers see a Bad status meanwhile instead of a frozen value.
TEST(Placement, CacheModeRefusedItemIsNotReadShowsBadAndIsOfferedAgain) {
  DaConfig config = default_da_config();
  config.read_mode = ReadMode::Cache;
  Connected h(config);
  h.source->fail_item("add_items_active", "a", kBadType);
  subscribe(h, "a", 1);
  const WorkerItem& a = h.state().items.at("a");
  EXPECT_TRUE(h.state().connected);
  EXPECT_EQ(a.slot, ItemSlot::on_demand());
  EXPECT_TRUE(a.refused);
  EXPECT_FALSE(a.limp);
  EXPECT_EQ(h.log.texts(kWorkerTarget),
            (std::vector<std::string>{"could not activate 'a': AddItems: HRESULT 0xC0040004 The "
                                      "server cannot convert."}));
  auto values = published(h, "a");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].status, opcua::status::BadTypeMismatch);
  EXPECT_FALSE(values[0].value);
  h.worker->refresh_status();
  EXPECT_FALSE(h.status_now().LimpMode);
  EXPECT_EQ(h.status_now().DeviceReadItems, 0u);

  // Its band's polls read nothing from the device; the refusal stands.
  h.source->clear_calls();
  h.clock.advance(299s);
  h.worker->poll_band(1);
  EXPECT_EQ(h.source->count("read_device") + h.source->count("add_items"), 0u);
  EXPECT_EQ(published(h, "a").size(), 1u);

  // After the retry time the band group is offered the item again and
  // takes it; from then on it is read from the cache like the others.
  h.source->clear_failures();
  h.clock.advance(1s);
  h.worker->poll_band(1);
  EXPECT_EQ(a.slot, ItemSlot::in_band(1));
  EXPECT_FALSE(a.refused);
  h.worker->poll_band(1);
  EXPECT_EQ(h.source->count("read_device"), 0u);
  values = published(h, "a");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].value, opcua::Variant(1.5));
  EXPECT_FALSE(h.status_now().LimpMode);
  test::expect_matches_source(h);
}

// A subscribed item that neither its band group nor the on-demand group
// takes is read by nobody: it must not keep showing its last Good value.
TEST(Placement, ItemNoGroupTakesShowsTheAddErrorAndIsPlacedAgainLater) {
  Connected h;
  subscribe(h, "a", 1);
  h.worker->poll_band(1);
  ASSERT_EQ(published(h, "a").back().status_or_good(), opcua::status::Good);
  h.log.clear();

  // A faster subscriber; the server now refuses the item in every group.
  h.source->fail_item("add_items", "a", kBadType);
  subscribe(h, "a", 0);
  const WorkerItem& a = h.state().items.at("a");
  EXPECT_TRUE(a.slot.is_unassigned());
  EXPECT_EQ(published(h, "a").back().status, opcua::status::BadTypeMismatch);
  EXPECT_EQ(a.value->status, opcua::status::BadTypeMismatch);
  // No claim that it is read from the device.
  EXPECT_EQ(h.log.texts(kWorkerTarget),
            (std::vector<std::string>{
                "'a': cannot be placed for device reads either (AddItems: HRESULT 0xC0040004 "
                "The server cannot convert.); will retry"}));
  h.worker->refresh_status();
  EXPECT_FALSE(h.status_now().LimpMode);
  test::expect_matches_source(h);

  // Placed anew once the retry time has passed.
  h.source->clear_failures();
  h.clock.advance(299s);
  h.worker->expire_idle_items();
  EXPECT_TRUE(a.slot.is_unassigned());
  h.clock.advance(1s);
  h.worker->expire_idle_items();
  EXPECT_EQ(a.slot, ItemSlot::in_band(0));
  test::expect_matches_source(h);
}

// A faster band whose group is refused: the item leaves its slower band's
// group for device reads at the faster rate, and joins the faster group as
// soon as the server allows it.
TEST(Placement, ItemMovingToABandWithoutAGroupLeavesItsOldGroupAndJoinsLater) {
  Connected h;
  subscribe(h, "a", 1);
  h.source->fail_call("add_group", kInvalidArg, 2);  // korvo-band-0
  subscribe(h, "a", 0);
  const WorkerItem& a = h.state().items.at("a");
  EXPECT_EQ(a.slot, ItemSlot::on_demand());
  EXPECT_TRUE(a.limp && a.refused);
  ASSERT_EQ(h.state().bands[0].refused.size(), 1u);
  EXPECT_TRUE(h.state().bands[1].members.empty());
  test::expect_matches_source(h);

  // Band 0's polls, one a second: a device read first, then, once the
  // retry time has passed, the band group takes the item and the cache
  // serves it at 1000 ms.
  std::vector<std::pair<std::string, Instant>> reads;
  h.source->on_call = [&](const test::DaCall& c) {
    if (c.op.starts_with("read_") && c.item_ids == std::vector<std::string>{"a"}) {
      reads.emplace_back(c.op, h.clock.now());
    }
  };
  while (h.clock.now() < h.clock.start() + 303s) ASSERT_TRUE(h.turn());
  EXPECT_EQ(a.slot, ItemSlot::in_band(0));
  ASSERT_GE(reads.size(), 4u);
  EXPECT_EQ(reads[0].first, "read_device");
  const auto& last = reads.back();
  const auto& before = reads[reads.size() - 2];
  EXPECT_EQ(last.first, "read_cache");
  EXPECT_EQ(before.first, "read_cache");
  EXPECT_EQ(last.second - before.second, 1000ms);
  test::expect_matches_source(h);
}

// A whole-call failure of the add after the item left its old group: the
// record must not keep the old group's dead handle, so the fallback really
// adds it to the on-demand group.
TEST(Placement, FailedMoveLeavesNoRecordPointingAtTheOldGroup) {
  Connected h;
  subscribe(h, "a", 1);
  const DaServerHandle old_handle = h.state().items.at("a").server_handle;
  h.source->fail_call("add_items", kInvalidArg, 2);
  subscribe(h, "a", 0);
  const WorkerItem& a = h.state().items.at("a");
  EXPECT_EQ(a.slot, ItemSlot::on_demand());
  EXPECT_NE(a.server_handle, old_handle);
  EXPECT_TRUE(a.refused);
  test::expect_matches_source(h);
}

TEST(Placement, GroupErrorHoldsBackCreationForTheRetryTime) {
  Connected h;
  h.source->fail_call("add_group", kInvalidArg, 1);
  subscribe(h, "a", 2);  // the on-demand group is the second add_group: it works
  EXPECT_EQ(h.source->count("add_group"), 2u);
  ASSERT_TRUE(h.state().bands[2].group_error);
  EXPECT_EQ(h.state().bands[2].group_error->error, kInvalidArg);

  // Within 300 s: the remembered error, no DA call for the band group.
  h.clock.advance(299s);
  h.source->clear_calls();
  subscribe(h, "b", 2);
  EXPECT_EQ(ops(*h.source), (std::vector<std::string>{"add_items"}));  // on-demand only
  EXPECT_TRUE(h.state().items.at("b").refused);
  // Each refused item is logged once as LIMP MODE.
  std::size_t limp_lines = 0;
  for (const auto& t : h.log.texts(kWorkerTarget)) limp_lines += t.find("LIMP MODE") != t.npos;
  EXPECT_EQ(limp_lines, 2u);

  // At 300 s the creation is tried again.
  h.clock.advance(1s);
  h.source->clear_calls();
  subscribe(h, "c", 2);
  EXPECT_EQ(ops(*h.source), (std::vector<std::string>{"add_group", "add_items"}));
  EXPECT_EQ(h.state().items.at("c").slot, ItemSlot::in_band(2));
  EXPECT_FALSE(h.state().bands[2].group_error);
  test::expect_matches_source(h);
}

TEST(Placement, ConnectionLossMarksDisconnectedAndLaterPlacementsOnlyKeepBookkeeping) {
  Connected h;
  h.source->fail_call("add_group", kServerDied, 1);
  subscribe(h, "a", 0);
  EXPECT_FALSE(h.state().connected);
  const auto lines = h.log.texts(kWorkerTarget);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "could not activate 'a': AddItems: HRESULT 0x800706BA The RPC server is unavailable.");
  EXPECT_FALSE(h.state().items.at("a").refused);

  // While disconnected: no DA call, the reconnect is not pushed away.
  const auto next = h.state().next_reconnect;
  h.source->clear_calls();
  h.clock.advance(2s);
  subscribe(h, "b", 0);
  unsubscribe(h, "a", 0);
  EXPECT_TRUE(h.source->calls().empty());
  EXPECT_EQ(h.state().next_reconnect, next);
  EXPECT_EQ(h.state().items.at("a").deactivate_at, h.clock.now() + 60s);
}

// ---------------------------------------------------------------------------
// The on-demand group

TEST(OnDemand, AddIsInactiveOnceAndSkipsPlacedItems) {
  Connected h;
  ASSERT_TRUE(h.worker->add_ondemand("a").ok());
  EXPECT_EQ(ops(*h.source), (std::vector<std::string>{"add_group", "add_items"}));
  EXPECT_EQ(h.source->calls()[0].item_ids[0], "korvo-ondemand");
  EXPECT_FALSE(h.source->calls()[1].active);
  EXPECT_EQ(h.state().items.at("a").slot, ItemSlot::on_demand());
  h.source->clear_calls();
  ASSERT_TRUE(h.worker->add_ondemand("a").ok());
  EXPECT_TRUE(h.source->calls().empty());

  // A refused id: the error, and no record.
  auto unknown = h.worker->add_ondemand("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(static_cast<std::uint32_t>(unknown.error().hr), 0xC0040007u);
  EXPECT_FALSE(h.state().items.count("nope"));
  test::expect_matches_source(h);
}

TEST(OnDemand, RefusedGroupBorrowsTheLowestBandGroupAfterOneWarning) {
  {
    Connected h;
    subscribe(h, "a", 2);
    subscribe(h, "b", 1);
    h.source->fail_call("add_group", kInvalidArg);
    ASSERT_TRUE(h.worker->add_ondemand("c").ok());
    ASSERT_TRUE(h.worker->add_ondemand("d").ok());
    EXPECT_EQ(h.state().ondemand_group, h.state().bands[1].group);
    EXPECT_EQ(h.state().items.at("d").group, *h.state().bands[1].group);
    EXPECT_EQ(h.log.texts(kWorkerTarget),
              (std::vector<std::string>{
                  "cannot create the on-demand DA group (AddGroup: HRESULT 0x80070057 The "
                  "parameter is incorrect.); using an existing group for on-demand reads"}));
    test::expect_matches_source(h);
  }
  {
    Connected h;
    h.source->fail_call("add_group", kInvalidArg);
    auto added = h.worker->add_ondemand("c");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), kInvalidArg);
    EXPECT_TRUE(h.log.texts(kWorkerTarget).empty());
  }
}

TEST(OnDemand, ListAddsGoInChunksAndStopAtAConnectionLoss) {
  Connected h;
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) {
    ids.push_back("t" + std::to_string(i));
    h.source->set_item(ids.back());
  }
  h.source->fail_call("add_items", kServerDied, 2);
  auto failures = h.worker->add_ondemand_items(ids);

  // Three chunks would be 500, 500, 200; the second loses the connection.
  std::vector<std::size_t> sizes;
  for (const auto& call : h.source->calls()) {
    if (call.op == "add_items") sizes.push_back(call.item_ids.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500}));
  EXPECT_FALSE(h.state().connected);
  EXPECT_EQ(failures.size(), 500u);
  EXPECT_TRUE(failures.count("t500") && failures.count("t999"));
  EXPECT_FALSE(failures.count("t499") || failures.count("t1000"));
  // The first 500 were added; the connection loss then detached them.
  EXPECT_EQ(h.state().items.size(), 500u);
}

TEST(OnDemand, ListAddCollectsPerItemAndPerCallFailuresAndGoesOn) {
  DaConfig config = default_da_config();
  config.add_chunk = 2;
  Connected h(config);
  h.source->fail_call("add_items", kInvalidArg, 2);  // the chunk "c", "d"
  const std::vector<std::string> ids = {"a", "nope", "c", "d", "b"};
  auto failures = h.worker->add_ondemand_items(ids);
  EXPECT_TRUE(h.state().connected);
  EXPECT_EQ(failures.size(), 3u);
  EXPECT_EQ(static_cast<std::uint32_t>(failures.at("nope").hr), 0xC0040007u);
  EXPECT_EQ(failures.at("c"), kInvalidArg);
  EXPECT_EQ(failures.at("d"), kInvalidArg);
  EXPECT_EQ(h.state().items.at("b").slot, ItemSlot::on_demand());
  EXPECT_FALSE(h.state().items.count("c"));
  // Ids already placed are not added again.
  h.source->clear_calls();
  EXPECT_TRUE(h.worker->add_ondemand_items(std::vector<std::string>{"a", "b"}).empty());
  EXPECT_TRUE(h.source->calls().empty());
  const auto warns = h.log.texts(kWorkerTarget);
  EXPECT_NE(std::find(warns.begin(), warns.end(),
                      "AddItems of 2 items failed: AddGroup: HRESULT 0x80070057 The parameter is "
                      "incorrect."),
            warns.end());
}

// ---------------------------------------------------------------------------
// Grace and idle expiry

TEST(Expiry, GraceZeroLeavesTheBandGroupAtTheNextSweep) {
  DaConfig config = default_da_config();
  config.deactivate_grace_s = 0;
  Connected h(config);
  subscribe(h, "a", 0);
  h.source->fail_item("add_items_active", "b", kBadType);
  subscribe(h, "b", 0);
  unsubscribe(h, "a", 0);
  unsubscribe(h, "b", 0);
  h.source->clear_calls();
  h.worker->expire_idle_items();
  const WorkerItem& a = h.state().items.at("a");
  EXPECT_TRUE(a.slot.is_unassigned());
  EXPECT_FALSE(a.deactivate_at);
  EXPECT_EQ(ops(*h.source), (std::vector<std::string>{"remove_items"}));
  // The refused item stays in the on-demand group but no longer limps.
  const WorkerItem& b = h.state().items.at("b");
  EXPECT_EQ(b.slot, ItemSlot::on_demand());
  EXPECT_FALSE(b.limp || b.refused || b.limp_since);
  test::expect_matches_source(h);
}

TEST(Expiry, IdleRecordsAreDeletedByLastUseWhichPollsDoNotRenew) {
  Connected h;
  ASSERT_TRUE(h.worker->add_ondemand("a").ok());  // read once
  subscribe(h, "b", 0);                           // subscribed for long
  h.clock.advance(599s);
  h.worker->expire_idle_items();
  EXPECT_TRUE(h.state().items.count("a"));
  h.clock.advance(1s);
  h.worker->expire_idle_items();
  EXPECT_FALSE(h.state().items.count("a"));
  // Subscribed records are never swept, however old.
  EXPECT_TRUE(h.state().items.count("b"));

  // Its last subscriber leaves: gone at the next sweep, grace or not.
  unsubscribe(h, "b", 0);
  h.worker->expire_idle_items();
  EXPECT_FALSE(h.state().items.count("b"));
  EXPECT_TRUE(h.source->groups().at(*h.state().bands[0].group).members.empty());
  test::expect_matches_source(h);
}

// ---------------------------------------------------------------------------
// Item accounting

// Random placements, refusals, moves, expiries and connection losses: the
// kept lists and counters always equal a full recount, and the records
// always agree with the server's groups.
TEST(ItemAccounting, KeptListsMatchARecountOverRandomSequences) {
  DaConfig config = default_da_config();
  config.deactivate_grace_s = 1;
  config.ondemand_idle_s = 5;
  Connected h(config);
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  std::mt19937 rng(7);
  for (int step = 0; step < 400; ++step) {
    const std::string& id = ids[rng() % ids.size()];
    const std::size_t band = rng() % 3;
    switch (rng() % 8) {
      case 0:
      case 1:
        subscribe(h, id, band);
        break;
      case 2:
        if (auto it = h.state().items.find(id);
            it != h.state().items.end() && it->second.band_refs[band] > 0) {
          unsubscribe(h, id, band);
        }
        break;
      case 3:
        (void)h.worker->add_ondemand(id);
        break;
      case 4:
        h.clock.advance(std::chrono::seconds(rng() % 4));
        h.worker->expire_idle_items();
        break;
      case 5:
        h.source->clear_failures();
        if (rng() % 2) h.source->fail_item("add_items", id, kBadType);
        break;
      case 6:
        if (rng() % 4 == 0) h.worker->mark_disconnected(DaError::not_connected());
        break;
      case 7:
        if (!h.state().connected) h.worker->connect_source();
        break;
    }
    ASSERT_NO_FATAL_FAILURE(test::expect_matches_source(h)) << "step " << step;
  }
}

TEST(Timing, AddCallsAreLoggedWithTheirFieldsElapsedAndResult) {
  Connected h;
  h.source->set_latency("add_items", 3ms);
  h.source->fail_item("add_items_active", "b", kBadType);
  subscribe(h, "a", 0);
  subscribe(h, "b", 0);
  const auto lines = h.log.texts(kTimingTarget);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "DA call=add_group name=\"korvo-band-0\" rate=1000 ms=0 result=ok");
  EXPECT_EQ(lines[1], "DA call=add_items group=1 items=1 active=true first=\"a\" ms=3 result=ok");
  EXPECT_EQ(lines[2], "DA call=add_items group=1 items=1 active=true first=\"b\" ms=3 result=ok");
  EXPECT_EQ(lines[3], "DA call=add_group name=\"korvo-ondemand\" rate=1000 ms=0 result=ok");
  EXPECT_EQ(lines[4], "DA call=add_items group=2 items=1 active=false first=\"b\" ms=3 result=ok");

  // Nothing is formatted for a disabled target.
  h.log.disable(std::string(kTimingTarget));
  h.log.clear();
  subscribe(h, "c", 1);
  EXPECT_TRUE(h.log.texts(kTimingTarget).empty());
}

}  // namespace
}  // namespace korvo
