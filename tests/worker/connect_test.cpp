/*
 * Drives the worker's connect, loss and reconnect paths through WorkerHarness. The harness has a
 * scripted source that can fail chosen calls or items, a settable clock, a sink that collects
 * update batches, and a log capture. Each test builds state with subscribe and add_ondemand, then
 * calls mark_disconnected, connect_source or expire_idle_items directly. It then checks the worker
 * state, the source calls, the published updates, the log lines and the status snapshot.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "opcua/status_codes.h"
#include "placement.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::ops;
using test::subscribe;
using test::WorkerHarness;

namespace st = opcua::status;

// An HRESULT that is_connection_lost treats as a lost connection.
const DaError kServerDied =
    DaError::com(0x800706BAu, "IOPCSyncIO::Read", "The RPC server is unavailable.");
// A per-item refusal that does not count as a lost connection; it is used to make a group refuse
// one item.
const DaError kBadType = DaError::com(0xC0040004u, "AddItems", "The server cannot convert.");

std::size_t count_lines(const test::LogCapture& log, std::string_view prefix) {
  std::size_t n = 0;
  // rfind(prefix, 0) == 0 tests whether the text starts with prefix; the bool adds 0 or 1.
  for (const auto& t : log.texts(kWorkerTarget)) n += t.rfind(prefix, 0) == 0;
  return n;
}

// The BadNotConnected updates of items (not diagnostics) in the sink.
std::vector<ItemUpdate> lost_updates(const test::FakeSink& sink) {
  std::vector<ItemUpdate> out;
  for (const auto& batch : sink.batches()) {
    for (const auto& u : batch.updates) {
      if (u.value.status == st::BadNotConnected) out.push_back(u);
    }
  }
  return out;
}

TEST(Connect, FailedConnectWarnsStoresTheErrorAndRetriesAfterTheInterval) {
  struct Case {
    std::uint64_t reconnect_s;
    Duration interval;
  };
  // reconnect_s 5 gives a 5s interval, while 0 gives 1s rather than zero. Advancing the clock 7s
  // first shows that next_reconnect is counted from now.
  for (const Case& c : {Case{5, 5s}, Case{0, 1s}}) {
    DaConfig config = default_da_config();
    config.reconnect_s = c.reconnect_s;
    WorkerHarness h(config);
    h.source->fail_call("connect", kServerDied);
    h.clock.advance(7s);
    h.worker->connect_source();
    EXPECT_FALSE(h.state().connected);
    EXPECT_EQ(h.state().next_reconnect, h.clock.now() + c.interval);
    EXPECT_EQ(h.worker->reconnect_interval(), c.interval);
    EXPECT_EQ(h.log.texts(kWorkerTarget),
              (std::vector<std::string>{"cannot connect to scripted DA server: IOPCSyncIO::Read: "
                                        "HRESULT 0x800706BA The RPC server is unavailable."}));
    const DaStatus s = h.status_now();
    EXPECT_EQ(s.LastError, kServerDied.message());
    // Never connected: the diagnostics are not refreshed.
    EXPECT_EQ(s.ServerState, "Unknown");
    EXPECT_TRUE(h.sink.batches().empty());
  }
}

TEST(Connect, LossResetsEverythingAndPublishesBadNotConnectedOnce) {
  WorkerHarness h;
  for (const char* id : {"a", "b", "c"}) h.source->set_item(id);
  h.connect();
  subscribe(h, "a", 0);
  h.source->fail_item("add_items_active", "b", kBadType);
  subscribe(h, "b", 1);                           // refused: limp in the on-demand group
  ASSERT_TRUE(h.worker->add_ondemand("c").ok());  // read once, no subscriber
  // Fake band faults and a pending initial read, so the test can see that the loss clears them.
  h.state().bands[0].limp_since = h.clock.now();
  h.state().bands[0].group_error = GroupError{h.clock.now(), kBadType};
  h.state().initial_pending.insert("a");
  const Instant last_poll = h.state().bands[0].last_poll;
  h.sink.clear();
  h.log.clear();

  // Time moves, so the loss timestamps differ from the setup time.
  h.clock.advance(2s);
  h.worker->mark_disconnected(kServerDied);
  EXPECT_FALSE(h.state().connected);
  EXPECT_EQ(h.source->calls().back().op, "disconnect");
  for (const auto& band : h.state().bands) {
    EXPECT_FALSE(band.group || band.limp_since || band.group_error);
  }
  // last_poll is kept across the loss; only the group state is cleared.
  EXPECT_EQ(h.state().bands[0].last_poll, last_poll);
  EXPECT_FALSE(h.state().ondemand_group);
  EXPECT_TRUE(h.state().initial_pending.empty());
  for (const auto& [id, item] : h.state().items) {
    EXPECT_TRUE(item.slot.is_unassigned()) << id;
    EXPECT_FALSE(item.limp || item.refused || item.limp_since || item.cache_miss_since) << id;
    ASSERT_TRUE(item.value) << id;
    EXPECT_EQ(item.value->status, st::BadNotConnected);
    EXPECT_FALSE(item.value->value);
  }
  // Subscriptions survive for the reconnect.
  EXPECT_EQ(h.state().items.at("a").band_refs[0], 1u);
  // An empty text means the worker's item bookkeeping is consistent.
  EXPECT_EQ(h.worker->check_item_accounts(), "");

  // One batch of all three, one shared server timestamp.
  auto lost = lost_updates(h.sink);
  ASSERT_EQ(lost.size(), 3u);
  for (const auto& u : lost) EXPECT_EQ(u.value.server_timestamp, h.clock.wall_now());
  EXPECT_EQ(count_lines(h.log, "DA server scripted DA server considered disconnected: "), 1u);
  // The default retry interval of 5s, counted from the loss.
  EXPECT_EQ(h.state().next_reconnect, h.clock.now() + 5s);
  DaStatus s = h.status_now();
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.ServerState, "Disconnected");
  EXPECT_EQ(s.LastError, kServerDied.message());

  // Again while disconnected: no warning, no second flood, the scheduled
  // attempt stays; the error text is the newest.
  h.sink.clear();
  h.clock.advance(3s);
  h.worker->mark_disconnected(DaError::not_connected());
  EXPECT_EQ(count_lines(h.log, "DA server"), 1u);
  EXPECT_TRUE(lost_updates(h.sink).empty());
  // The attempt stays at loss + 5s: 3s have passed since then, so 2s remain.
  EXPECT_EQ(h.state().next_reconnect, h.clock.now() + 2s);
  EXPECT_EQ(h.status_now().LastError, "not connected to the DA server");
}

TEST(Connect, ReconnectReplacesSubscribedItemsInTheirFastestBandIncludingRefusedOnes) {
  WorkerHarness h;
  for (const char* id : {"a", "b", "c"}) h.source->set_item(id);
  h.connect();
  subscribe(h, "a", 2);
  // "a" is in bands 2 and 0; on reconnect it goes only to band 0, so no korvo-band-2 group is
  // made.
  subscribe(h, "a", 0);
  subscribe(h, "b", 1);
  ASSERT_TRUE(h.worker->add_ondemand("c").ok());
  h.worker->mark_disconnected(kServerDied);
  h.source->clear_calls();
  h.log.clear();

  // The server now refuses "b" in its band group.
  h.source->fail_item("add_items_active", "b", kBadType);
  h.worker->connect_source();
  ASSERT_TRUE(h.state().connected);
  EXPECT_FALSE(h.state().next_reconnect);
  EXPECT_EQ(h.state().items.at("a").slot, ItemSlot::in_band(0));
  EXPECT_FALSE(h.source->group_named("korvo-band-2"));
  const WorkerItem& b = h.state().items.at("b");
  EXPECT_EQ(b.slot, ItemSlot::on_demand());
  EXPECT_TRUE(b.limp && b.refused);
  // Unsubscribed records are not re-added, but counted.
  EXPECT_TRUE(h.state().items.at("c").slot.is_unassigned());
  // Three table records counted, "c" included; the one failure is "b", refused in its band and
  // left limp in the on-demand group.
  EXPECT_EQ(count_lines(h.log, "re-activated 3 items after connect (1 failed)"), 1u);
  test::expect_matches_source(h);

  const DaStatus s = h.status_now();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.ServerState, "Running");
  // Only "a" sits in a band group; all three records stay known.
  EXPECT_EQ(s.ActiveItems, 1u);
  EXPECT_EQ(s.KnownItems, 3u);
}

TEST(Connect, ReAddStopsAtTheFirstConnectionLoss) {
  WorkerHarness h;
  std::vector<std::string> ids = {"a", "b", "c", "d"};
  for (const auto& id : ids) h.source->set_item(id);
  h.connect();
  for (const auto& id : ids) subscribe(h, id, 0);
  h.worker->mark_disconnected(kServerDied);
  h.source->clear_calls();
  h.log.clear();

  // The second re-add meets a dead server (call numbers count from the
  // first subscription's add).
  h.source->fail_call("add_items", kServerDied, 6);
  h.worker->connect_source();
  EXPECT_FALSE(h.state().connected);
  // The first re-add succeeds and the second meets the dead server; the last two are never tried,
  // so 3 of 4 count as failed.
  EXPECT_EQ(h.source->count("add_items"), 2u);
  EXPECT_EQ(count_lines(h.log, "re-activated 4 items after connect (3 failed)"), 1u);
  EXPECT_EQ(count_lines(h.log, "DA server scripted DA server considered disconnected"), 1u);
  EXPECT_FALSE(h.source->is_connected());
  // The loss during the re-add schedules the next attempt 5s ahead, as a normal loss would.
  EXPECT_EQ(h.state().next_reconnect, h.clock.now() + 5s);
  EXPECT_EQ(h.worker->check_item_accounts(), "");
}

// An item that neither its band group nor the on-demand group takes after
// a reconnect sits in no group; it is placed anew every retry period instead
// of staying unread for ever.
TEST(Connect, ItemInNoGroupAfterAReconnectIsRetriedEveryRetryPeriod) {
  WorkerHarness h;
  h.source->set_item("x");
  h.connect();
  subscribe(h, "x", 0);
  h.worker->mark_disconnected(kServerDied);
  // Fails "x" in every add_items call, so neither the band group nor the on-demand group takes it.
  h.source->fail_item("add_items", "x", kBadType);
  h.worker->connect_source();
  ASSERT_TRUE(h.state().connected);
  EXPECT_TRUE(h.state().items.at("x").slot.is_unassigned());
  EXPECT_EQ(count_lines(h.log, "'x': cannot be placed for device reads either"), 1u);
  ASSERT_EQ(h.state().stranded.size(), 1u);

  h.source->clear_failures();
  // At 299s nothing is retried yet; one more second reaches the retry period, and "x" lands back
  // in band 0.
  h.clock.advance(299s);
  h.source->clear_calls();
  h.worker->expire_idle_items();
  EXPECT_TRUE(h.source->calls().empty());
  h.clock.advance(1s);
  h.worker->expire_idle_items();
  const WorkerItem& x = h.state().items.at("x");
  EXPECT_EQ(x.slot, ItemSlot::in_band(0));
  EXPECT_FALSE(x.limp || x.refused);
  EXPECT_TRUE(h.state().stranded.empty());
  test::expect_matches_source(h);
}

TEST(Connect, ReconnectRefillsThePrefetchList) {
  WorkerHarness h;
  for (const char* id : {"p1", "p2"}) h.source->set_item(id);
  // Prefetch ids are set before any connect, so connect_source itself places them: "p2" goes on
  // demand and "p1" has its attributes read.
  h.state().prefetch_ids = {"p1", "p2"};
  h.worker->connect_source();
  EXPECT_EQ(h.state().items.at("p2").slot, ItemSlot::on_demand());
  EXPECT_TRUE(h.state().items.at("p1").attributes.known);
  // No table records before the connect: no re-activation line.
  EXPECT_EQ(count_lines(h.log, "re-activated"), 0u);
}

}  // namespace
}  // namespace korvo
