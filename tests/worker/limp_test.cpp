/*
 * Tests of the worker's limp mode, in which items or whole bands whose cache reads deliver nothing
 * are read from the device instead. The tests drive each step of a band poll one by one on a
 * BandPoll filled by limp_poll_inputs. Those steps are the cache-miss rule, the item walk that
 * collects due probes and reactivations, the cache probe, reactivation of refused items, and the
 * log messages for entering and leaving limp mode. Fixtures derived from WorkerHarness set up
 * limp, refused or band-limp states directly. Several tests end by checking that the worker's item
 * accounts and the source's view still agree.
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
using test::subscribe;
using test::WorkerHarness;

namespace st = opcua::status;

// kServerDied is the error these tests expect to be treated as a lost connection; kInvalidArg and
// kBadType are not.
const DaError kServerDied =
    DaError::com(0x800706BAu, "IOPCSyncIO::Read", "The RPC server is unavailable.");
const DaError kInvalidArg = DaError::com(0x80070057u, "AddGroup", "The parameter is incorrect.");
const DaError kBadType = DaError::com(0xC0040004u, "AddItems", "The server cannot convert.");

// The retry period defaults to 300 s, which the timing tests count against; a retry of 0 turns
// probing and reactivation off.
DaConfig config_with(ReadMode mode, std::uint64_t retry_s = 300) {
  DaConfig c = default_da_config();
  c.read_mode = mode;
  c.limp_retry_s = retry_s;
  return c;
}

struct Limp : WorkerHarness {
  explicit Limp(DaConfig config = default_da_config()) : WorkerHarness(std::move(config)) {
    // Six ids are made known to the source before connecting: a to c for limp tests, r1 to r3 for
    // refusals.
    for (const char* id : {"a", "b", "c", "r1", "r2", "r3"}) source->set_item(id);
    connect();
  }
  BandPoll poll(std::size_t band = 0) {
    BandPoll p;
    p.band = band;
    // poll_start is now; limp_poll_inputs fills the rest, such as was_limp, from the worker's
    // current state.
    p.poll_start = clock.now();
    worker->limp_poll_inputs(p);
    return p;
  }
  PollEntry entry(const std::string& id) {
    const WorkerItem& item = state().items.at(id);
    return PollEntry{id, item.group, item.server_handle};
  }
  void set_limp(const std::string& id, Instant since) {
    // Edits the record directly, then reports it through note_item_changed so the worker's
    // accounting follows the change.
    auto& e = *state().items.find(id);
    e.second.limp = true;
    e.second.limp_since = since;
    worker->note_item_changed(e);
  }
  std::vector<std::string> lines(LogLevel level) const {
    // Keeps only lines of the worker target at the given level, in log order.
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.level == level && l.target == kWorkerTarget) out.push_back(l.text);
    }
    return out;
  }
};

DaResult<DaItemState> waiting_result() {
  // A result that is not a delivery: no value and quality 0x20.
  return DaItemState{opcua::Variant(), opcua::DateTime(), 0x20};
}
DaResult<DaItemState> good_result() {
  return DaItemState{opcua::Variant(2.5), {}, 0xC0};
}

// ---------------------------------------------------------------------------
// Cache-miss rule

TEST(LimpCacheMiss, ItemEntersExactlyAfterTheMissTimeAndMovesToTheDeviceList) {
  Limp h;
  subscribe(h, "a", 0);
  // The first miss starts the timer, and entry needs 10 s of misses counted from here.
  const Instant first_miss = h.clock.now();
  const std::optional<opcua::StatusCode> status = st::BadWaitingForInitialData;
  {
    BandPoll p = h.poll();
    EXPECT_FALSE(h.worker->limp_cache_miss(p, h.entry("a"), waiting_result(), status));
  }
  // At 9999 ms the item stays out and the timer keeps its start.
  h.clock.advance(9999ms);
  {
    BandPoll p = h.poll();
    EXPECT_FALSE(h.worker->limp_cache_miss(p, h.entry("a"), waiting_result(), status));
    EXPECT_EQ(h.state().items.at("a").cache_miss_since, first_miss);
  }
  // The 10 000th millisecond crosses the threshold. The item enters with limp_since at this poll's
  // start, its timer clears, and it joins this poll's device list.
  h.clock.advance(1ms);
  BandPoll p = h.poll();
  EXPECT_TRUE(h.worker->limp_cache_miss(p, h.entry("a"), waiting_result(), status));
  const WorkerItem& a = h.state().items.at("a");
  EXPECT_TRUE(a.limp);
  EXPECT_EQ(a.limp_since, p.poll_start);
  EXPECT_FALSE(a.cache_miss_since);
  ASSERT_EQ(p.device.size(), 1u);
  EXPECT_EQ(p.device[0].server_handle, a.server_handle);
  EXPECT_EQ(h.lines(LogLevel::Warn),
            (std::vector<std::string>{
                "'a': LIMP MODE - no value from the server's cache for 10 s (last status "
                "Some(BadWaitingForInitialData (2150760448))); reading it from the device"}));
  // An empty string means the worker's item accounts agree after the change.
  EXPECT_EQ(h.worker->check_item_accounts(), "");
}

TEST(LimpCacheMiss, DeliveredValuesResetTheTimerAndOtherModesIgnoreMisses) {
  Limp h;
  subscribe(h, "a", 0);
  BandPoll p = h.poll();
  // A miss with no status also starts the timer.
  EXPECT_FALSE(h.worker->limp_cache_miss(p, h.entry("a"), waiting_result(), std::nullopt));
  EXPECT_TRUE(h.state().items.at("a").cache_miss_since);
  // A per-item error is no delivery (even E_FAIL), and keeps the timer.
  const DaResult<DaItemState> per_item_fail =
      DaError::com(0x80004005u, "IOPCSyncIO::Read", "Unspecified error");
  EXPECT_FALSE(h.worker->limp_cache_miss(p, h.entry("a"), per_item_fail, std::nullopt));
  EXPECT_TRUE(h.state().items.at("a").cache_miss_since);
  // A delivered value clears the timer.
  EXPECT_FALSE(h.worker->limp_cache_miss(p, h.entry("a"), good_result(), st::Good));
  EXPECT_FALSE(h.state().items.at("a").cache_miss_since);

  // The "None" form of a missing status.
  h.clock.advance(10s);
  BandPoll late = h.poll();
  (void)h.worker->limp_cache_miss(late, h.entry("a"), waiting_result(), std::nullopt);
  h.clock.advance(10s);
  late = h.poll();
  EXPECT_TRUE(h.worker->limp_cache_miss(late, h.entry("a"), waiting_result(), std::nullopt));
  EXPECT_NE(h.lines(LogLevel::Warn).back().find("(last status None)"), std::string::npos);

  // In Cache and Device modes a miss never starts the timer.
  for (ReadMode mode : {ReadMode::Cache, ReadMode::Device}) {
    Limp other(config_with(mode));
    subscribe(other, "a", 0);
    BandPoll q = other.poll();
    EXPECT_FALSE(other.worker->limp_cache_miss(q, other.entry("a"), waiting_result(), {}));
    EXPECT_FALSE(other.state().items.at("a").cache_miss_since);
  }
}

// ---------------------------------------------------------------------------
// Item walk

TEST(LimpWalk, ProbesAndReactivationsFallDueAtTheRetryTime) {
  struct Case {
    DaConfig config;
    Duration after;
    bool probe;
    bool reactivate;
  };
  // The cases are: just before and exactly at the 300 s retry in Auto mode, a 0 s retry that never
  // falls due, and the Cache and Device modes.
  const Case cases[] = {
      {config_with(ReadMode::Auto), 299s, false, false},
      {config_with(ReadMode::Auto), 300s, true, true},
      {config_with(ReadMode::Auto, 0), 1000s, false, false},
      // A refused item is offered again in cache mode too; nothing is
      // probed there.
      {config_with(ReadMode::Cache), 300s, false, true},
      {config_with(ReadMode::Device), 300s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.config.read_mode)) + " retry " +
                 std::to_string(c.config.limp_retry_s) + " after " +
                 std::to_string(c.after.count()));
    Limp h(c.config);
    subscribe(h, "a", 0);
    subscribe(h, "b", 0);  // in the device list only because its band limps
    // r1 is refused at placement because adding it active fails.
    h.source->fail_item("add_items_active", "r1", kBadType);
    subscribe(h, "r1", 0);
    h.set_limp("a", h.clock.now());
    // Band 0 limps from now, so b is walked only because of its band.
    h.state().bands[0].limp_since = h.clock.now();
    h.clock.advance(c.after);
    BandPoll p = h.poll();
    for (const char* id : {"a", "b", "r1"}) h.worker->limp_walk(p, *h.state().items.find(id));
    // A due band probe takes every band item; without it only "a".
    const std::size_t probes = c.probe ? (p.band_probe_due ? 2 : 1) : 0;
    EXPECT_EQ(p.probe.size(), probes);
    // The band probe is due exactly when the item probes are.
    EXPECT_EQ(p.band_probe_due, c.probe);
    EXPECT_EQ(p.reactivate,
              c.reactivate ? std::vector<std::string>{"r1"} : std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------
// Probe step

struct ProbeFixture : Limp {
  // Three limp items of band 0; only "b" delivers a value from the cache.
  ProbeFixture() {
    for (const char* id : {"a", "b", "c"}) {
      subscribe(*this, id, 0);
      set_limp(id, clock.now());
    }
    source->item("a").quality = 0x20;
    source->item("c").value = opcua::Variant();
    // After 300 s each item's retry falls due.
    clock.advance(300s);
  }
  BandPoll probing(bool band_limp) {
    // Band limp started 300 s ago, so the band probe is due as well.
    if (band_limp) state().bands[0].limp_since = clock.now() - 300s;
    BandPoll p = poll();
    for (const char* id : {"a", "b", "c"}) worker->limp_walk(p, *state().items.find(id));
    // The walk's own lines are dropped so the tests see only the probe's lines.
    log.clear();
    return p;
  }
};

TEST(LimpProbe, OnlyDeliveringItemsReturnAndADueBandProbeEndsBandLimp) {
  for (bool band_limp : {false, true}) {
    SCOPED_TRACE(band_limp ? "band limp" : "items only");
    ProbeFixture h;
    BandPoll p = h.probing(band_limp);
    ASSERT_EQ(p.probe.size(), 3u);
    // All three go to one cache read. b returns to normal, while a and c restart their limp time
    // at this poll's start.
    h.worker->limp_probe(p);
    EXPECT_FALSE(p.aborted);
    EXPECT_EQ(h.source->calls().back().op, "read_cache");
    EXPECT_FALSE(h.state().items.at("b").limp);
    EXPECT_FALSE(h.state().items.at("b").limp_since);
    for (const char* id : {"a", "c"}) {
      EXPECT_TRUE(h.state().items.at(id).limp) << id;
      EXPECT_EQ(h.state().items.at(id).limp_since, p.poll_start) << id;
    }
    std::vector<std::string> infos = {
        "'b': normal mode - the server's cache delivers a value again"};
    // The band line appears only when a band probe was due; in the items-only case the band was
    // never limp.
    if (band_limp) infos.push_back("band 0 (1000 ms): normal mode - cache reads work again");
    EXPECT_EQ(h.lines(LogLevel::Info), infos);
    EXPECT_FALSE(h.state().bands[0].limp_since);
    // Probe values are not published.
    EXPECT_TRUE(h.sink.batches().empty());
    EXPECT_EQ(h.worker->check_item_accounts(), "");
  }
}

TEST(LimpProbe, FailedProbeRestartsTheTimersOrAbortsOnAConnectionLoss) {
  {
    ProbeFixture h;
    // A failure of the whole cache call that is not a connection loss restarts the limp time of
    // every item and of the band, and the connection stays up.
    h.source->fail_call("read_cache", kInvalidArg);
    BandPoll p = h.probing(true);
    h.worker->limp_probe(p);
    EXPECT_FALSE(p.aborted);
    for (const char* id : {"a", "b", "c"}) {
      EXPECT_EQ(h.state().items.at(id).limp_since, p.poll_start) << id;
    }
    EXPECT_EQ(h.state().bands[0].limp_since, p.poll_start);
    EXPECT_EQ(h.lines(LogLevel::Debug),
              (std::vector<std::string>{"band 0: cache probe failed (AddGroup: HRESULT 0x80070057 "
                                        "The parameter is incorrect.); staying in limp mode"}));
  }
  {
    ProbeFixture h;
    // With the connection-loss error the poll aborts and the worker marks itself disconnected.
    h.source->fail_call("read_cache", kServerDied);
    BandPoll p = h.probing(false);
    h.worker->limp_probe(p);
    EXPECT_TRUE(p.aborted);
    EXPECT_FALSE(h.state().connected);
    EXPECT_EQ(h.lines(LogLevel::Error),
              (std::vector<std::string>{"DA cache probe for band 0 failed: IOPCSyncIO::Read: "
                                        "HRESULT 0x800706BA The RPC server is unavailable."}));
  }
}

// ---------------------------------------------------------------------------
// Band entry and transition messages

TEST(LimpMessages, BandEntryAndTransitionsOncePerChangeOnlyInAutoMode) {
  // Runs with probing on and off; only the message suffixes differ between the two.
  for (std::uint64_t retry : {300u, 0u}) {
    Limp h(config_with(ReadMode::Auto, retry));
    subscribe(h, "a", 0);
    BandPoll p = h.poll();
    EXPECT_FALSE(p.was_limp);
    // Band entry for a failed cache read over 12 items sets the band's limp_since to this poll's
    // start.
    h.worker->limp_band_entry(p, kInvalidArg, 12);
    EXPECT_EQ(h.state().bands[0].limp_since, p.poll_start);
    h.worker->limp_transition_messages(p);
    // The next poll sees limp mode already: no second message.
    BandPoll next = h.poll();
    EXPECT_TRUE(next.was_limp);
    h.worker->limp_transition_messages(next);
    const std::string suffix = retry ? ", probing the cache every 300 s" : "";
    const std::string entered_suffix =
        retry ? "; the cache is probed every 300 s and normal mode resumes by itself" : "";
    // Exactly two warnings, the band's entry and the global entered message, each logged once
    // across both polls.
    EXPECT_EQ(h.lines(LogLevel::Warn),
              (std::vector<std::string>{
                  "band 0 (1000 ms): LIMP MODE - cache read failed (AddGroup: HRESULT 0x80070057 "
                  "The parameter is incorrect.); reading its 12 items from the device" +
                      suffix,
                  "LIMP MODE entered: some subscribed items are served by device reads because "
                  "the DA server's cache delivers no value for them" +
                      entered_suffix}));
    // Band limp ends. next still has was_limp set, so it logs the restored message, while a fresh
    // poll with was_limp false logs nothing more.
    h.state().bands[0].limp_since.reset();
    h.worker->limp_transition_messages(next);
    h.worker->limp_transition_messages(h.poll());
    EXPECT_EQ(h.lines(LogLevel::Info),
              (std::vector<std::string>{"normal mode restored: every subscribed item is served "
                                        "from the DA server's cache again"}));
  }
  // Outside Auto mode no transition is announced, even with a limp item and was_limp forced off.
  for (ReadMode mode : {ReadMode::Cache, ReadMode::Device}) {
    Limp h(config_with(mode));
    subscribe(h, "a", 0);
    h.set_limp("a", h.clock.now());
    BandPoll p = h.poll();
    p.was_limp = false;
    h.worker->limp_transition_messages(p);
    EXPECT_TRUE(h.lines(LogLevel::Warn).empty());
    EXPECT_TRUE(h.lines(LogLevel::Info).empty());
  }
}

// ---------------------------------------------------------------------------
// Reactivation

struct Refused : Limp {
  // r1..r3 refused by band 1, whose group the server will not create.
  Refused() {
    EXPECT_TRUE(worker->add_ondemand("a").ok());  // the on-demand group exists
    // From here every add_group call fails, so band 1 gets no group and r1..r3 are refused.
    source->fail_call("add_group", kInvalidArg);
    for (const char* id : {"r1", "r2", "r3"}) subscribe(*this, id, 1);
    // After 300 s each refusal is due for reactivation.
    clock.advance(300s);
  }
  BandPoll reactivating() {
    // Polls band 1, collects the three reactivations, then drops the walk's lines.
    BandPoll p = poll(1);
    for (const char* id : {"r1", "r2", "r3"}) worker->limp_walk(p, *state().items.find(id));
    log.clear();
    return p;
  }
};

TEST(LimpReactivation, StillRefusedPostponesTheRestWhileTheBandHasNoGroup) {
  Refused h;
  BandPoll p = h.reactivating();
  ASSERT_EQ(p.reactivate.size(), 3u);
  h.clock.advance(5ms);  // the refusal handling takes its own now
  h.source->clear_calls();
  h.worker->limp_reactivate(p);
  EXPECT_FALSE(p.aborted);
  // One attempt to create the group, then the rest wait another retry.
  EXPECT_EQ(h.source->count("add_group"), 1u);
  // r1 gets the now of its refusal handling, 5 ms past poll_start; r2 and r3 get poll_start
  // itself.
  EXPECT_EQ(h.state().items.at("r1").limp_since, h.clock.now());
  for (const char* id : {"r2", "r3"}) {
    EXPECT_EQ(h.state().items.at(id).limp_since, p.poll_start) << id;
  }
  for (const char* id : {"r1", "r2", "r3"}) {
    EXPECT_EQ(h.state().items.at(id).slot, ItemSlot::on_demand()) << id;
    EXPECT_TRUE(h.state().items.at(id).refused) << id;
  }
  EXPECT_EQ(h.lines(LogLevel::Debug),
            (std::vector<std::string>{"'r1': still refused (AddGroup: HRESULT 0x80070057 The "
                                      "parameter is incorrect.); staying in limp mode"}));
  // Refused already: no second LIMP MODE warning.
  EXPECT_TRUE(h.lines(LogLevel::Warn).empty());
  // The worker's placements must still agree with what the source holds.
  test::expect_matches_source(h);
}

TEST(LimpReactivation, AcceptedItemsReturnToTheirBandGroup) {
  Refused h;
  // With failures cleared, band 1's group can be created and all three items are accepted.
  h.source->clear_failures();
  BandPoll p = h.reactivating();
  h.worker->limp_reactivate(p);
  for (const char* id : {"r1", "r2", "r3"}) {
    const WorkerItem& item = h.state().items.at(id);
    EXPECT_EQ(item.slot, ItemSlot::in_band(1)) << id;
    EXPECT_FALSE(item.limp || item.refused || item.limp_since) << id;
  }
  // One info line per accepted item.
  EXPECT_EQ(h.lines(LogLevel::Info).size(), 3u);
  EXPECT_EQ(h.lines(LogLevel::Info)[0], "'r1': normal mode - the server accepted the subscription");
  EXPECT_TRUE(h.state().bands[1].refused.empty());
  test::expect_matches_source(h);
  // With no limp item left, the transition step announces normal mode.
  h.worker->limp_transition_messages(p);
  EXPECT_EQ(h.lines(LogLevel::Info).back(),
            "normal mode restored: every subscribed item is served from the DA server's cache "
            "again");
}

TEST(LimpReactivation, ConnectionLossAbortsThePoll) {
  Refused h;
  h.source->clear_failures();
  // Creating band 1's group now fails as a lost connection.
  h.source->fail_call("add_group", kServerDied);
  BandPoll p = h.reactivating();
  h.worker->limp_reactivate(p);
  EXPECT_TRUE(p.aborted);
  EXPECT_FALSE(h.state().connected);
  EXPECT_EQ(h.source->count("add_group"), 3u);  // on-demand, band 1 at placement, this one
  // The error names r1, the first item tried, with the error's own text.
  EXPECT_EQ(h.lines(LogLevel::Error),
            (std::vector<std::string>{"reactivating 'r1' failed: IOPCSyncIO::Read: HRESULT "
                                      "0x800706BA The RPC server is unavailable."}));
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

// r1..r3 refused one by one by band 1, whose group exists.
struct RefusedByItem : Limp {
  RefusedByItem() {
    // a is placed first so band 1's group exists, and only the items themselves are refused.
    subscribe(*this, "a", 1);
    for (const char* id : {"r1", "r2", "r3"}) {
      source->fail_item("add_items_active", id, kBadType);
      subscribe(*this, id, 1);
    }
    clock.advance(300s);
  }
  BandPoll reactivating() {
    BandPoll p = poll(1);
    for (const char* id : {"r1", "r2", "r3"}) worker->limp_walk(p, *state().items.find(id));
    // Calls are cleared so the scan below sees only the reactivation.
    source->clear_calls();
    log.clear();
    return p;
  }
};

TEST(LimpReactivation, ItemsGoBackInOneBatchWithEachOutcomeAsIfAlone) {
  RefusedByItem h;
  h.source->clear_failures();
  // Only r2 is refused again this time.
  h.source->fail_item("add_items_active", "r2", kBadType);
  BandPoll p = h.reactivating();
  h.worker->limp_reactivate(p);
  EXPECT_FALSE(p.aborted);
  std::vector<std::vector<std::string>> active_adds;
  for (const auto& call : h.source->calls()) {
    if (call.op == "add_items" && call.active) active_adds.push_back(call.item_ids);
  }
  // A single active add_items call carries all three ids.
  EXPECT_EQ(active_adds, (std::vector<std::vector<std::string>>{{"r1", "r2", "r3"}}));
  EXPECT_EQ(h.state().items.at("r1").slot, ItemSlot::in_band(1));
  EXPECT_EQ(h.state().items.at("r3").slot, ItemSlot::in_band(1));
  const WorkerItem& r2 = h.state().items.at("r2");
  EXPECT_EQ(r2.slot, ItemSlot::on_demand());
  EXPECT_TRUE(r2.refused);
  EXPECT_EQ(h.lines(LogLevel::Info),
            (std::vector<std::string>{"'r1': normal mode - the server accepted the subscription",
                                      "'r3': normal mode - the server accepted the subscription"}));
  // A single debug line, for the one item still refused.
  EXPECT_EQ(h.lines(LogLevel::Debug).size(), 1u);
  test::expect_matches_source(h);
}

TEST(LimpReactivation, BatchMeetingALostServerAbortsThePoll) {
  RefusedByItem h;
  h.source->clear_failures();
  // The batched add_items call fails as a lost connection.
  h.source->fail_call("add_items", kServerDied);
  BandPoll p = h.reactivating();
  h.worker->limp_reactivate(p);
  EXPECT_TRUE(p.aborted);
  EXPECT_FALSE(h.state().connected);
  EXPECT_EQ(h.lines(LogLevel::Error),
            (std::vector<std::string>{"reactivating 'r1' failed: IOPCSyncIO::Read: HRESULT "
                                      "0x800706BA The RPC server is unavailable."}));
  // Even after the abort the item accounts agree.
  EXPECT_EQ(h.worker->check_item_accounts(), "");
}

}  // namespace
}  // namespace korvo
