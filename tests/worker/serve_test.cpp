// Serving requests: the common frame (queue wait, skip test, status stores,
// the korvo::req line) and the work of Browse, Read, Attributes, Write and
// SetPrefetch, driven one loop turn at a time.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "harness.h"
#include "opcua/status_codes.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using opcua::DataValue;
using opcua::StatusCode;
using opcua::Variant;
using test::WorkerHarness;

namespace st = opcua::status;

using Values = std::vector<DataValue>;

using test::ask_attributes;
using test::ask_browse;
using test::ask_read;
using test::ask_write;

// The answer a served request left on its channel.
template <class T>
T answer(ReplyReceiver<T>& rx) {
  // A zero wait is enough because the turn that served the request has already replied. Throwing
  // makes a missing or closed reply fail the test instead of blocking it.
  auto got = rx.wait_for(0ms);
  if (got.status != ReplyStatus::Answered) throw std::runtime_error("no answer");
  return std::move(*got.value);
}

// The last korvo::req line.
std::string last_req_line(const WorkerHarness& h) {
  // With no line logged this returns an empty string, so every `find` below gives npos and the
  // assertion fails with the line printed.
  const auto lines = h.log.texts(kRequestTarget);
  return lines.empty() ? std::string() : lines.back();
}

// A value with no status counts as Good, so good answers compare equal to `st::Good` whether or
// not the worker set a status.
StatusCode status_of(const DataValue& dv) {
  return dv.status.value_or(st::Good);
}

// A connected harness whose catalogue has "A", "B", "C", "D", "E".
struct Served : ::testing::Test {
  // The items keep their default scripted values. The tests below expect 1.5 from them unless a
  // test changes an item, and they rely on the connect having happened before any request is
  // queued.
  explicit Served(DaConfig config = default_da_config()) : h(std::move(config)) {
    for (const char* id : {"A", "B", "C", "D", "E"}) h.source->set_item(id);
    h.connect();
  }
  WorkerHarness h;
};

// ---------------------------------------------------------------------------
// The frame

TEST_F(Served, QueueWaitIsMeasuredFromQueueingAndKeptAsMaximum) {
  auto first = ask_read(h, {"A"});
  // The clock moves while the request sits in the queue, so the 250 ms wait is measured from the
  // moment it was queued, not from the turn.
  h.clock.advance(250ms);
  // Each `turn()` serves exactly one queued request, as the `RequestsWaiting` counts below show.
  ASSERT_TRUE(h.turn());
  answer(first);
  EXPECT_DOUBLE_EQ(h.status_now().LastRequestWaitMs, 250.0);
  EXPECT_DOUBLE_EQ(h.status_now().RequestWaitMaxMs, 250.0);
  EXPECT_NE(last_req_line(h).find("; waited 250 ms in the queue, took "), std::string::npos)
      << last_req_line(h);

  // Both requests are queued at the same instant, so each will have waited the same 100 ms when
  // its turn comes.
  auto second = ask_read(h, {"A"});
  auto third = ask_read(h, {"B"});
  h.clock.advance(100ms);
  ASSERT_TRUE(h.turn());
  EXPECT_DOUBLE_EQ(h.status_now().LastRequestWaitMs, 100.0);
  // The maximum keeps the larger earlier wait: max(250, 100) = 250.
  EXPECT_DOUBLE_EQ(h.status_now().RequestWaitMaxMs, 250.0);
  EXPECT_EQ(h.status_now().RequestsWaiting, 1u);  // the third is still queued
  // The second turn serves the third request, which empties the queue.
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(h.status_now().RequestsWaiting, 0u);
}

TEST_F(Served, RequestWhoseAskerStoppedWaitingIsSkipped) {
  struct Case {
    const char* name;
    std::function<void(WorkerHarness&)> queue_abandoned;
    const char* summary;
  };
  // Each case queues a request and closes its receiver before the worker's turn. The worker must
  // see that nobody waits, skip the work and still log the request's summary.
  const Case cases[] = {
      {"read",
       [](WorkerHarness& h) {
         ask_read(h, {"A", "B"}).close();
       },
       "read 2 items: SKIPPED, the client stopped waiting"},
      {"write", [](WorkerHarness& h) { ask_write(h, "A", Variant(2.0)).close(); },
       "write 'A': SKIPPED, the client stopped waiting; nothing was written"},
      {"browse",
       [](WorkerHarness& h) {
         ask_browse(h, {"Area \"1\"", "B"}).close();
       },
       R"(browse ["Area \"1\"", "B"]: SKIPPED, the client stopped waiting)"},
      {"attributes", [](WorkerHarness& h) { ask_attributes(h, {"A"}).close(); },
       "attributes of 1 items: SKIPPED, the client stopped waiting"},
      {"subscribe",
       [](WorkerHarness& h) {
         h.ask<std::vector<SubscribeResult>>([](ReplySender<std::vector<SubscribeResult>> tx) {
            return WorkerRequest::Subscribe{{SubscribeEntry{"A", {1, 1}, 1000}}, std::move(tx)};
          }).close();
       },
       "subscribe 1 items: SKIPPED, the client stopped waiting"},
  };
  // All the cases share one harness, so the skip counters grow by one per case: 1, 2, 3, 4, 5.
  std::uint64_t skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.source->clear_calls();
    c.queue_abandoned(h);
    // The 40 ms wait is still recorded for a skipped request, so the wait is taken before the skip
    // test.
    h.clock.advance(40ms);
    ASSERT_TRUE(h.turn());
    ++skipped;
    // A skipped request makes no source call at all: no add, read, write, browse or subscribe.
    EXPECT_TRUE(h.source->calls().empty());
    EXPECT_EQ(h.state().requests_skipped, skipped);
    EXPECT_EQ(h.status_now().RequestsSkipped, skipped);
    EXPECT_DOUBLE_EQ(h.status_now().LastRequestWaitMs, 40.0);
    // `rfind(text, 0) == 0` holds only when the line starts with that text.
    EXPECT_EQ(last_req_line(h).rfind(fmt::format("DA worker: {}; waited 40 ms", c.summary), 0), 0u)
        << last_req_line(h);
  }
  // Since even the Subscribe was skipped, no item record was ever created.
  EXPECT_TRUE(h.state().items.empty());
}

TEST_F(Served, ReqLineIsOnlyBuiltWhenItsTargetIsEnabled) {
  // With the request target disabled, the read is still answered but no line appears under that
  // target.
  h.log.disable(std::string(kRequestTarget));
  auto rx = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  answer(rx);
  EXPECT_TRUE(h.log.texts(kRequestTarget).empty());
}

TEST_F(Served, FaultInsideARequestIsLoggedAndTheWorkerGoesOn) {
  // The read of "A" needs an add, so it hits the scripted throw while it is being served.
  h.source->throw_on("add_items");
  auto failing = ask_read(h, {"A"});
  auto next = ask_write(h, "Z", Variant(1.0));  // unknown: no add needed to answer
  // One turn runs the failing read. The fault is caught there, the reply channel is closed without
  // an answer, and the write stays queued.
  ASSERT_TRUE(h.turn());
  // The asker learns at once that no answer comes.
  EXPECT_EQ(failing.wait_for(0ms).status, ReplyStatus::Closed);
  // The fault must show as an Error line on the worker target that carries the scripted message.
  bool logged = false;
  for (const auto& line : h.log.lines()) {
    logged |= line.level == LogLevel::Error && line.target == kWorkerTarget &&
              line.text.find("scripted fault in add_items") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  h.source->throw_on("");
  // The next turn serves the queued write normally. This shows the fault neither stopped the
  // worker nor dropped the connection.
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(answer(next), st::BadNodeIdUnknown);
  EXPECT_TRUE(h.state().connected);
}

// ---------------------------------------------------------------------------
// Read

TEST_F(Served, ReadServesFreshValuesFromMemoryAndReadsTheRest) {
  // "B" was read 10 ms ago; the window is the first rate, 1000 ms.
  auto warm = ask_read(h, {"B"});
  // This warm read stores B's value and the time it was read; the freshness window is counted from
  // that time.
  ASSERT_TRUE(h.turn());
  answer(warm);
  h.clock.advance(10ms);
  h.source->clear_calls();
  // If B were read again from the server it would now answer 99, so 1.5 proves it came from
  // memory.
  h.source->item("B").value = Variant(99.0);  // the server moved on; memory did not

  auto rx = ask_read(h, {"A", "B", "C"});
  ASSERT_TRUE(h.turn());
  const Values got = answer(rx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].value, Variant(1.5));
  // A value from memory still gets the current request's wall time as its server timestamp.
  EXPECT_EQ(got[1].server_timestamp, h.clock.wall_now());
  EXPECT_EQ(got[0].value, Variant(1.5));
  EXPECT_EQ(status_of(got[0]), st::Good);
  // "A" and "C" were added to the on-demand group and read from the device
  // in one call.
  ASSERT_EQ(h.source->count("read_device"), 1u);
  EXPECT_EQ(h.source->count("read_cache"), 0u);
  // The summary adds up as 1 from memory (B) plus 2 added and read from the device (A, C) in a
  // single DA call, with nothing bad.
  EXPECT_NE(last_req_line(h).find("read 3 items: 1 from the read cache, 2 added, 0 cache reads, 2 "
                                  "device reads in 1 DA calls, 0 bad"),
            std::string::npos)
      << last_req_line(h);
}

// An id named more than once in a Read is served once: its item is added
// and read once, the summary counts it once, and every place that names it
// gets its answer. The counter that tells a Read's repeats apart wraps
// without taking what an earlier Read left on a record for a repeat.
TEST_F(Served, ReadOfRepeatedIdsServesEachItemOnce) {
  // Each item gets its own value, so an answer shows which item it came from.
  h.source->item("A").value = Variant(1.0);
  h.source->item("B").value = Variant(2.0);
  h.source->item("C").value = Variant(3.0);
  auto warm = ask_read(h, {"B"});
  ASSERT_TRUE(h.turn());
  answer(warm);
  h.clock.advance(10ms);
  h.source->clear_calls();

  // There are eight places but only four distinct ids: A, B, Nope and C.
  const std::vector<std::string> asked = {"A", "B", "Nope", "A", "C", "B", "Nope", "A"};
  const std::vector<double> want = {1, 2, 0, 1, 3, 2, 0, 1};  // 0: refused
  auto rx = ask_read(h, asked);
  ASSERT_TRUE(h.turn());
  Values got = answer(rx);
  ASSERT_EQ(got.size(), asked.size());
  for (std::size_t k = 0; k < asked.size(); ++k) {
    if (want[k] == 0) {
      // The refused id gets `BadNodeIdUnknown` in both of its places.
      EXPECT_EQ(got[k].status, st::BadNodeIdUnknown) << k;
    } else {
      EXPECT_EQ(got[k].value, Variant(want[k])) << k;
      EXPECT_EQ(got[k].server_timestamp, h.clock.wall_now()) << k;
    }
  }
  // One add call covers A, C and Nope, which is the "3 added". One device read covers the two
  // accepted items, and B comes from memory.
  ASSERT_EQ(h.source->count("add_items"), 1u);
  ASSERT_EQ(h.source->count("read_device"), 1u);
  // Counts are per distinct item: 4 items, 1 bad (Nope), although Nope fills two places.
  EXPECT_NE(last_req_line(h).find("read 4 items: 1 from the read cache, 3 added, 0 cache reads, 2 "
                                  "device reads in 1 DA calls, 1 bad"),
            std::string::npos)
      << last_req_line(h);

  // The counter wraps: "A" holds the stamp of the Read that had the first
  // one, which the next Read has again.
  h.clock.advance(10ms);
  // The Read counter is set to its largest value so the next Read's counter wraps. A's record is
  // stamped 1, a stamp an earlier Read left.
  h.state().read_stamp = UINT32_MAX;
  h.state().items.at("A").read_stamp = 1;
  auto again = ask_read(h, {"C", "A", "C"});
  // A is answered with its own value in the middle place, and C's repeat gets C's value. So the
  // old stamp on A did not make A look like a repeat.
  ASSERT_TRUE(h.turn());
  got = answer(again);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value, Variant(3.0));
  EXPECT_EQ(got[1].value, Variant(1.0));
  EXPECT_EQ(got[2].value, Variant(3.0));
  // Both items were read 20 ms ago, inside the 1000 ms window, so both come from memory.
  EXPECT_NE(last_req_line(h).find("read 2 items: 2 from the read cache"), std::string::npos)
      << last_req_line(h);

  // Disconnected, no record is looked at; the summary still counts each
  // item once.
  h.state().connected = false;
  // The repeated id gives two BadNotConnected answers, but the summary counts one item and one
  // bad.
  auto cut = ask_read(h, {"A", "A"});
  ASSERT_TRUE(h.turn());
  got = answer(cut);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].status, st::BadNotConnected);
  EXPECT_NE(last_req_line(h).find("read 1 items: 0 from the read cache, 0 added, 0 cache reads, 0 "
                                  "device reads in 0 DA calls, 1 bad"),
            std::string::npos)
      << last_req_line(h);
}

// A Read of many items finds their records together, also after idle
// expiry deleted some of them: every answer is its own item's value, in the
// asked order, and the index never holds a deleted record. The ids are long
// (several cache lines each) and many, as in a deep tree.
TEST(Read, ManyItemsAnswerTheirOwnValuesThroughExpiryAndReAdding) {
  // This test uses a plain harness, so only the items set up below exist.
  WorkerHarness h;
  std::vector<std::string> ids;
  // Each id gets a 150-character tail, which makes the ids long.
  const std::string deep(150, 'x');
  for (int i = 0; i < 100; ++i) {
    // "item.<n>.<deep>": the value is <n>.
    ids.push_back("item." + std::to_string(i) + "." + deep);
    h.source->set_item(ids.back(), {Variant(static_cast<double>(i))});
  }
  h.connect();
  const auto check = [&](std::vector<std::string> asked, const char* when) {
    auto rx = ask_read(h, asked);
    ASSERT_TRUE(h.turn()) << when;
    const Values got = answer(rx);
    ASSERT_EQ(got.size(), asked.size()) << when;
    for (std::size_t k = 0; k < asked.size(); ++k) {
      // `substr(5)` drops the "item." prefix, and `stod` stops at the next dot. For example
      // "item.42.xxx…" parses to 42, which is the value set for that item.
      EXPECT_EQ(got[k].value, Variant(std::stod(asked[k].substr(5)))) << when << " " << asked[k];
    }
  };
  check(ids, "first read");
  // After the first read, the index has one entry per item, 100 in all.
  EXPECT_EQ(h.state().read_index.size(), ids.size());

  // From memory, in another order and with repeats.
  h.clock.advance(10ms);
  // The reversed order plus a repeat of ids[3] gives 101 places for 100 items. Every place must
  // still get its own item's value.
  std::vector<std::string> mixed(ids.rbegin(), ids.rend());
  mixed.push_back(ids[3]);
  check(mixed, "from memory");
  EXPECT_EQ(h.state().read_index.size(), ids.size());

  // The first half stays in use; idle expiry deletes the second half.
  h.clock.advance(600s);
  check(std::vector<std::string>(ids.begin(), ids.begin() + 50), "first half");
  h.worker->expire_idle_items();
  // Expiry deleted the 50 idle records and emptied the index, so the index holds no entry for a
  // deleted record.
  EXPECT_EQ(h.state().items.size(), 50u);
  EXPECT_EQ(h.state().read_index.size(), 0u);
  // The values are set again so that each re-added item reads back its own number.
  for (int i = 0; i < 100; ++i) h.source->item(ids[i]).value = Variant(static_cast<double>(i));
  check(ids, "after expiry");
  EXPECT_EQ(h.state().items.size(), ids.size());
  // Re-adding the expired half rebuilds the index for all 100 items.
  EXPECT_EQ(h.state().read_index.size(), ids.size());
}

struct WindowCase {
  const char* name;
  // When this is unset, the window is the first sampling rate. When there are no rates at all, the
  // cases show a 1000 ms window.
  std::optional<std::uint64_t> read_cache_ms;
  std::vector<std::uint32_t> rates;
  // This is how long after the warm read the second read is made.
  Duration age;
  // True when the second read must be served from memory, that is, with no device read.
  bool from_memory;
};

class ReadCacheWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReadCacheWindow, StoredValueIsFreshUpToExactlyTheWindow) {
  const auto& c = GetParam();
  DaConfig config = default_da_config();
  config.read_cache_ms = c.read_cache_ms;
  config.sampling_rates_ms = c.rates;
  WorkerHarness h(config);
  h.source->set_item("A");
  h.connect();
  auto warm = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  answer(warm);
  h.clock.advance(c.age);
  h.source->clear_calls();

  auto rx = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  answer(rx);
  // A read that is not served from memory makes exactly one device read.
  EXPECT_EQ(h.source->count("read_device"), c.from_memory ? 0u : 1u);
}

// Each pair shows that an age equal to the window is still fresh and one more millisecond is not.
// A window of 0 acts as 1 ms, so 1 ms is fresh and 2 ms is not.
INSTANTIATE_TEST_SUITE_P(
    Read, ReadCacheWindow,
    ::testing::Values(WindowCase{"FirstRateExact", std::nullopt, {1000, 5000}, 1000ms, true},
                      WindowCase{"FirstRateOver", std::nullopt, {1000, 5000}, 1001ms, false},
                      WindowCase{"SetExact", 200, {1000}, 200ms, true},
                      WindowCase{"SetOver", 200, {1000}, 201ms, false},
                      WindowCase{"ZeroCountsAsOne", 0, {1000}, 1ms, true},
                      WindowCase{"ZeroOver", 0, {1000}, 2ms, false},
                      WindowCase{"NoRatesExact", std::nullopt, {}, 1000ms, true},
                      WindowCase{"NoRatesOver", std::nullopt, {}, 1001ms, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Served, ReadWhileDisconnectedTouchesNothing) {
  h.state().connected = false;
  auto rx = ask_read(h, {"A", "B"});
  ASSERT_TRUE(h.turn());
  const Values got = answer(rx);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& dv : got) {
    EXPECT_EQ(dv.status, st::BadNotConnected);
    EXPECT_FALSE(dv.value);
    // Even a BadNotConnected answer carries the request's wall time as its server timestamp.
    EXPECT_EQ(dv.server_timestamp, h.clock.wall_now());
  }
  // While disconnected, the read creates no record and makes no add or read call.
  EXPECT_TRUE(h.state().items.empty());
  EXPECT_EQ(h.source->count("add_items") + h.source->count("read_device"), 0u);
}

// "Nope" is not defined in the scripted source, so the add refuses it while "A" is added and read.
TEST_F(Served, ReadOfIdsTheServerRefusesAnswersTheAddErrorAndStoresNothing) {
  auto rx = ask_read(h, {"A", "Nope"});
  ASSERT_TRUE(h.turn());
  const Values got = answer(rx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(status_of(got[0]), st::Good);
  EXPECT_EQ(got[1].status, st::BadNodeIdUnknown);
  // `at` would throw if there were no record. A record for the refused id is kept, but it has no
  // stored value.
  EXPECT_FALSE(h.state().items.at("Nope").value);
  EXPECT_TRUE(h.state().connected);
  EXPECT_NE(last_req_line(h).find("1 bad"), std::string::npos);
}

TEST_F(Served, ReadChoosesCacheOrDeviceAndStoresBadQualitiesLikeGood) {
  struct Case {
    const char* name;
    std::function<void(WorkerHarness&, WorkerItem&)> setup;
    const char* expected_op;
  };
  // A band item is read from the read cache. A limp item, a band that has been limp since now, or
  // device read mode sends the read to the device instead.
  const Case cases[] = {
      {"band item", [](WorkerHarness&, WorkerItem&) {}, "read_cache"},
      {"limp item", [](WorkerHarness&, WorkerItem& item) { item.limp = true; }, "read_device"},
      {"limp band",
       [](WorkerHarness& h, WorkerItem&) { h.state().bands[0].limp_since = h.clock.now(); },
       "read_device"},
      {"device mode",
       [](WorkerHarness& h, WorkerItem&) { h.state().config.read_mode = ReadMode::Device; },
       "read_device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHarness h;
    h.source->set_item("A");
    h.source->item("A").quality = 0x18;  // communication failure
    h.connect();
    // Placing "A" in band 0 makes it a known item, so the read needs no add and makes a single
    // call.
    WorkerItem& item = h.place("A", ItemSlot::in_band(0));
    c.setup(h, item);
    h.source->clear_calls();
    auto rx = ask_read(h, {"A"});
    ASSERT_TRUE(h.turn());
    const Values got = answer(rx);
    ASSERT_EQ(h.source->calls().size(), 1u);
    EXPECT_EQ(h.source->calls()[0].op, c.expected_op);
    ASSERT_EQ(got.size(), 1u);
    // The bad quality becomes `BadNoCommunication`, yet the value is still answered and stored
    // with its time, just like a good one.
    EXPECT_EQ(got[0].status, st::BadNoCommunication);
    EXPECT_EQ(got[0].value, Variant(1.5));
    ASSERT_TRUE(h.state().items.at("A").value);
    EXPECT_EQ(*h.state().items.at("A").value, got[0]);
    EXPECT_EQ(h.state().items.at("A").value_time, h.clock.now());
  }
}

TEST_F(Served, ReadStampsPollModeSourceTimesWithTheRequestTime) {
  // In Poll mode, a value's source timestamp is the time of the request that served it.
  h.state().config.source_timestamp = TimestampMode::Poll;
  h.clock.advance(3s);
  auto rx = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  const Values got = answer(rx);
  EXPECT_EQ(got[0].source_timestamp, h.clock.wall_now());
  // Served again from memory, the stored value gets the new request's time.
  h.clock.advance(500ms);
  auto again = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  const Values second = answer(again);
  // The value comes from memory 500 ms later, and both of its timestamps are moved to the new
  // request's wall time.
  EXPECT_EQ(second[0].source_timestamp, h.clock.wall_now());
  EXPECT_EQ(second[0].server_timestamp, h.clock.wall_now());
}

TEST(Read, ReadsEachGroupInChunksAndStopsAtALostConnection) {
  DaConfig config = default_da_config();
  // With chunks of 2, five items give chunks of 2, 2 and 1, which is three calls.
  config.read_chunk = 2;
  WorkerHarness h(config);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back("i" + std::to_string(i));
    h.source->set_item(ids.back());
  }
  h.connect();
  // The placed items all sit in band 0, so all five are read through the read cache in one group.
  for (const auto& id : ids) h.place(id, ItemSlot::in_band(0));

  auto rx = ask_read(h, ids);
  ASSERT_TRUE(h.turn());
  answer(rx);
  std::vector<std::string> chunks;
  for (const auto& line : h.log.texts(kTimingTarget)) {
    const auto at = line.find("chunk=");
    if (line.find("purpose=read") != std::string::npos && at != std::string::npos) {
      // This keeps only the "chunk=k/n" token, up to the next space, from each read timing line.
      chunks.push_back(line.substr(at, line.find(' ', at) - at));
    }
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"chunk=1/3", "chunk=2/3", "chunk=3/3"}));

  // The second chunk finds the server gone: the worker is marked
  // disconnected and the last chunk is not read.
  h.clock.advance(2s);
  h.source->clear_calls();
  // Calls 1 to 3 were the first Read's. Two ids are named again: each
  // repeat gets its item's answer, read or lost, and counts once.
  h.source->fail_call("read_cache", DaError::com(0x800706BAu, "IOPCSyncIO::Read", "gone"), 5);
  // There are seven places for five distinct items; ids[4] and ids[1] are named twice.
  std::vector<std::string> asked = ids;
  asked.push_back(ids[4]);
  asked.push_back(ids[1]);
  auto lost = ask_read(h, asked);
  ASSERT_TRUE(h.turn());
  const Values got = answer(lost);
  // Only two calls are made: chunk 1 succeeds, chunk 2 fails, and chunk 3 is never tried.
  EXPECT_EQ(h.source->count("read_cache"), 2u);
  EXPECT_FALSE(h.state().connected);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(status_of(got[0]), st::Good);
  EXPECT_EQ(status_of(got[1]), st::Good);
  // Places 2 to 5 are i2 and i3 from the failed chunk, i4 that was never read, and the repeat of
  // i4.
  for (std::size_t i = 2; i < 6; ++i) {
    EXPECT_EQ(got[i].status, st::BadNotConnected) << i;
    EXPECT_FALSE(got[i].value);
  }
  // The repeat of i1 gets the same good answer as its first place.
  EXPECT_EQ(got[6], got[1]);
  // The counts add up as 4 cache reads for the two chunks tried, 2 DA calls, and 3 bad items (i2,
  // i3, i4), each counted once.
  EXPECT_NE(last_req_line(h).find("read 5 items: 0 from the read cache, 0 added, 4 cache reads, 0 "
                                  "device reads in 2 DA calls, 3 bad"),
            std::string::npos)
      << last_req_line(h);
}

TEST(Read, WholeCallFailureThatKeepsTheConnectionAnswersItsChunkOnly) {
  DaConfig config = default_da_config();
  // With chunks of one, A and B are read in separate calls, and only the first call fails.
  config.read_chunk = 1;
  WorkerHarness h(config);
  h.source->set_item("A");
  h.source->set_item("B");
  h.connect();
  h.place("A", ItemSlot::in_band(0));
  h.place("B", ItemSlot::in_band(0));
  h.source->fail_call("read_cache", DaError::com(0x80070005u, "IOPCSyncIO::Read", "denied"), 1);
  auto rx = ask_read(h, {"A", "B"});
  ASSERT_TRUE(h.turn());
  const Values got = answer(rx);
  // The failed call answers only its own chunk, with a status taken from the error, and stores
  // nothing for A. B's chunk is still read, and the connection stays up.
  EXPECT_EQ(got[0].status, st::BadUserAccessDenied);
  EXPECT_FALSE(h.state().items.at("A").value);
  EXPECT_EQ(status_of(got[1]), st::Good);
  EXPECT_TRUE(h.state().connected);
}

// ---------------------------------------------------------------------------
// Write

TEST_F(Served, WritePassesTypeZeroForUnknownAttributesAndBypassesTheReadCache) {
  WorkerItem& item = h.place("A", ItemSlot::in_band(0));
  // With unknown attributes, the write has no type to pass and uses 0.
  item.attributes = ItemAttributes::unknown();
  // The warm read leaves A's value 1.5 in memory, inside the freshness window.
  auto warm = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  answer(warm);
  h.source->clear_calls();

  auto rx = ask_write(h, "A", Variant(7.0));
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(answer(rx), st::Good);
  ASSERT_EQ(h.source->count("write"), 1u);
  EXPECT_EQ(h.source->calls().back().canonical_type, 0);
  EXPECT_EQ(last_req_line(h).rfind("DA worker: write 'A': Good (0);", 0), 0u) << last_req_line(h);

  // Within the window, the next Read still goes to the server.
  auto read = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  // 7.0 can only come from the server. This shows that after a write the next read skips the
  // stored 1.5.
  EXPECT_EQ(answer(read)[0].value, Variant(7.0));
}

TEST_F(Served, WriteAddsAnUnknownItemOnDemandWithItsKnownType) {
  h.source->item("B").canonical_type = 3;  // VT_I4
  auto rx = ask_write(h, "B", Variant(std::int32_t{4}));
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(answer(rx), st::Good);
  // The write added "B" on demand and passed the type the add reported.
  EXPECT_EQ(h.state().items.at("B").slot, ItemSlot::on_demand());
  EXPECT_EQ(h.source->calls().back().canonical_type, 3);
}

TEST_F(Served, WriteFailuresMapToWriteStatuses) {
  struct Case {
    const char* name;
    std::function<void(test::ScriptedDaSource&)> script;
    StatusCode expected;
    bool stays_connected;
  };
  // Only the cases scripted with `fail_call`, where a whole call fails, drop the connection.
  // Errors for single items answer a status, even one that reads as server death, and keep the
  // connection.
  const Case cases[] = {
      {"unknown id", [](test::ScriptedDaSource&) {}, st::BadNodeIdUnknown, true},
      {"item refused by the add",
       [](test::ScriptedDaSource& s) {
         // "Z" is not set here, but the add's error for it decides the answer.
         s.fail_item("add_items", "Z", DaError::com(0xC0040008u, "AddItems", "invalid id"));
       },
       st::BadNodeIdInvalid, true},
      {"item refused by the add with a server-death code",
       [](test::ScriptedDaSource& s) {
         s.set_item("Z");
         s.fail_item("add_items", "Z", DaError::com(0x80004005u, "AddItems", "unspecified"));
       },
       st::BadNotConnected, true},
      {"no write rights",
       [](test::ScriptedDaSource& s) {
         s.set_item("Z");
         s.fail_item("write", "Z", DaError::com(0xC0040006u, "write item", "bad rights"));
       },
       st::BadNotWritable, true},
      {"write refused by the device with a server-death code",
       [](test::ScriptedDaSource& s) {
         s.set_item("Z");
         s.fail_item("write", "Z", DaError::com(0x80004005u, "write item", "unspecified"));
       },
       st::BadNotConnected, true},
      {"server gone during the write",
       [](test::ScriptedDaSource& s) {
         s.set_item("Z");
         s.fail_call("write", DaError::com(0x800706BAu, "IOPCSyncIO::Write", "gone"));
       },
       st::BadNotConnected, false},
      {"server gone during the add",
       [](test::ScriptedDaSource& s) {
         s.fail_call("add_items", DaError::com(0x80010108u, "AddItems", "disconnected"));
       },
       st::BadNotConnected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerHarness h;
    h.connect();
    // The script runs after connecting, so its failures hit the write request and not the connect.
    c.script(*h.source);
    auto rx = ask_write(h, "Z", Variant(1.0));
    ASSERT_TRUE(h.turn());
    EXPECT_EQ(answer(rx), c.expected);
    EXPECT_EQ(h.state().connected, c.stays_connected);
  }
}

TEST_F(Served, WriteWhileDisconnectedMakesNoCall) {
  h.state().connected = false;
  auto rx = ask_write(h, "A", Variant(1.0));
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(answer(rx), st::BadNotConnected);
  // No add or write is tried while disconnected.
  EXPECT_EQ(h.source->count("add_items") + h.source->count("write"), 0u);
}

// ---------------------------------------------------------------------------
// Browse

TEST_F(Served, BrowseListsThePathAndLogsTheCall) {
  // "Area.Pump" adds one branch to the root next to the five leaves A to E.
  h.source->set_item("Area.Pump");
  auto rx = ask_browse(h, {});
  ASSERT_TRUE(h.turn());
  auto got = answer(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->branches.size(), 1u);
  EXPECT_EQ(got->leaves.size(), 5u);
  EXPECT_EQ(last_req_line(h).rfind("DA worker: browse []: 1 branches, 5 leaves;", 0), 0u)
      << last_req_line(h);
  const auto timing = h.log.texts(kTimingTarget);
  ASSERT_FALSE(timing.empty());
  // The timing line starts with the empty chain and ms=0, since the test clock does not move
  // during the call.
  EXPECT_EQ(timing.back().rfind("DA call=browse chain=[] ms=0 result=ok", 0), 0u) << timing.back();
}

TEST_F(Served, BrowseWhileDisconnectedDoesNotPostponeTheReconnect) {
  h.state().connected = false;
  // A reconnect is already planned. Serving a browse while disconnected must leave that time where
  // it is.
  const Instant planned = h.clock.now() + 3s;
  h.state().next_reconnect = planned;
  auto rx = ask_browse(h, {"Area"});
  ASSERT_TRUE(h.turn());
  auto got = answer(rx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DaError::Kind::NotConnected);
  EXPECT_EQ(h.state().next_reconnect, planned);
  // The failed browse publishes nothing to the sink.
  EXPECT_TRUE(h.sink.batches().empty());
  EXPECT_NE(last_req_line(h).find(R"(browse ["Area"]: FAILED )"), std::string::npos);
}

TEST_F(Served, BrowseThatLosesTheServerMarksTheWorkerDisconnected) {
  // When the root browse fails as a whole call, the worker is marked disconnected and a reconnect
  // is planned.
  h.source->fail_call("browse_to_root", DaError::com(0x80010108u, "ChangeBrowsePosition", "gone"));
  auto rx = ask_browse(h, {});
  ASSERT_TRUE(h.turn());
  EXPECT_FALSE(answer(rx));
  EXPECT_FALSE(h.state().connected);
  EXPECT_TRUE(h.state().next_reconnect);
}

// ---------------------------------------------------------------------------
// Attributes and prefetch

TEST_F(Served, AttributesAddsUnknownItemsAndRenewsTheirUse) {
  h.source->item("A").canonical_type = 8;  // VT_BSTR
  h.source->item("A").access_rights = kAccessReadable;
  // The clock moves 7 s so that `last_used` can only match if the attributes request renewed it.
  h.clock.advance(7s);
  auto rx = ask_attributes(h, {"A", "Nope"});
  ASSERT_TRUE(h.turn());
  const auto got = answer(rx);
  ASSERT_EQ(got.size(), 2u);
  // "A" answers the attributes the add reported: readable access and type 8.
  EXPECT_EQ(got[0], ItemAttributes::of(kAccessReadable, 8));
  EXPECT_FALSE(got[1].known);
  EXPECT_EQ(h.state().items.at("A").last_used, h.clock.now());
  // Both ids were tried in the add, and the refused one stays unknown.
  EXPECT_NE(last_req_line(h).find("attributes of 2 items: 2 added to the server, 1 still unknown"),
            std::string::npos)
      << last_req_line(h);

  // Known now: nothing more is added.
  h.source->clear_calls();
  auto again = ask_attributes(h, {"A"});
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(answer(again)[0], ItemAttributes::of(kAccessReadable, 8));
  // Once the attributes are known, asking again makes no add call.
  EXPECT_EQ(h.source->count("add_items"), 0u);
}

TEST_F(Served, PrefetchLearnsTypesAndAnEmptyListClearsIt) {
  // `tell` queues a request that has no reply channel; its result shows only in state and logs.
  h.tell(WorkerRequest::SetPrefetch{{"A", "B", "Nope"}});
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(h.state().prefetch_ids, (std::vector<std::string>{"A", "B", "Nope"}));
  EXPECT_TRUE(h.state().items.at("B").attributes.known);
  const auto info = h.log.texts(kWorkerTarget);
  ASSERT_FALSE(info.empty());
  // The refused id is "Nope"; it stays in the prefetch list but is counted as refused.
  EXPECT_EQ(info.back(), "prefetched the types of 3 items in 0 ms (1 refused by the server)");
  EXPECT_EQ(last_req_line(h).rfind("DA worker: prefetch list set (3 items);", 0), 0u);

  h.source->clear_calls();
  // An empty list clears the prefetch ids and makes no source call.
  h.tell(WorkerRequest::SetPrefetch{{}});
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.state().prefetch_ids.empty());
  EXPECT_TRUE(h.source->calls().empty());
}

}  // namespace
}  // namespace korvo
