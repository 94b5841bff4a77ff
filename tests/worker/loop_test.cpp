// The main loop, one turn at a time on the test clock: the wait
// computation, what a timed-out turn does, the three ways a Shutdown ends
// the loop, the initial reads, the end sequence and the fault boundaries.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "da/sim.h"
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

using test::ask_read;

bool logged(const WorkerHarness& h, LogLevel level, std::string_view target,
            std::string_view text) {
  for (const auto& line : h.log.lines()) {
    if (line.level == level && line.target == target && line.text.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Subscribes `id` at band `band` the way the subscription work leaves it:
// counted, in the band's group, and the band's group known to the worker.
WorkerItem& subscribed(WorkerHarness& h, const std::string& id, std::size_t band) {
  h.source->set_item(id);
  WorkerItem& item = h.worker->item_entry(id);
  item.band_refs[band] = 1;
  h.worker->note_item_changed(id);
  auto added = h.worker->add_band_group(id, band);
  EXPECT_TRUE(added.ok());
  return h.state().items.at(id);
}

// ---------------------------------------------------------------------------
// The wait

TEST(Wait, ConnectedWaitIsTheTimeToTheNextDueBandBetween10And500Ms) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rates;
    std::vector<bool> counting;
    Duration elapsed;  // since the start instant, every band's last poll
    Duration expected;
  };
  const Case cases[] = {
      {"no counting band", {1000, 5000}, {false, false}, 0ms, 500ms},
      {"band due later than the cap", {1000, 5000}, {true, false}, 0ms, 500ms},
      {"band due within the cap", {1000, 5000}, {true, false}, 600ms, 400ms},
      {"floor", {1000, 5000}, {true, false}, 995ms, 10ms},
      {"overdue counts as 0", {1000, 5000}, {true, false}, 3000ms, 10ms},
      {"smallest of several", {1000, 300}, {true, true}, 100ms, 200ms},
      {"a band that does not count is ignored", {1000, 300}, {true, false}, 100ms, 500ms},
      {"rate 0 counts as 1 ms", {0}, {true}, 0ms, 10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaConfig config = default_da_config();
    config.sampling_rates_ms = c.rates;
    WorkerHarness h(config);
    h.connect();
    for (std::size_t i = 0; i < c.counting.size(); ++i) {
      if (c.counting[i]) h.state().bands[i].group = static_cast<GroupHandle>(50 + i);
    }
    h.clock.advance(c.elapsed);
    EXPECT_EQ(h.worker->receive_timeout(), c.expected);
  }
}

TEST(Wait, DisconnectedWaitIsTheTimeToTheReconnectWithA50MsFloor) {
  struct Case {
    const char* name;
    std::uint64_t reconnect_s;
    std::optional<Duration> next_in;  // from now; negative: passed
    Duration expected;
  };
  const Case cases[] = {
      {"none scheduled", 5, std::nullopt, 5s},
      {"none scheduled, interval 0 counts as 1 s", 0, std::nullopt, 1s},
      {"scheduled", 5, 3s, 3s},
      {"just above the floor", 5, 51ms, 51ms},
      {"exactly the floor", 5, 50ms, 50ms},
      {"below the floor", 5, 20ms, 50ms},
      {"passed", 5, -2s, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaConfig config = default_da_config();
    config.reconnect_s = c.reconnect_s;
    WorkerHarness h(config);
    h.clock.advance(10s);
    if (c.next_in) h.state().next_reconnect = h.clock.now() + *c.next_in;
    EXPECT_EQ(h.worker->receive_timeout(), c.expected);
  }
}

TEST(Wait, BandCountsWithARefusedItemReadAtItsRate) {
  WorkerHarness h;
  h.connect();
  EXPECT_FALSE(h.worker->band_counts(1));
  h.source->set_item("A");
  WorkerItem& item = h.worker->item_entry("A");
  item.band_refs[1] = 1;
  h.worker->note_item_changed("A");
  // Band 1's group cannot be made: the item is read from the device in the
  // on-demand group at band 1's rate.
  h.source->fail_call("add_group", DaError::com(0x80070057u, "AddGroup", "refused"), 1);
  h.worker->place_item("A");
  ASSERT_TRUE(h.state().items.at("A").refused);
  EXPECT_FALSE(h.state().bands[1].group);
  EXPECT_TRUE(h.worker->band_counts(1));
  EXPECT_FALSE(h.worker->band_counts(0));
}

// ---------------------------------------------------------------------------
// Timed-out turns

TEST(Turn, DueBandsArePolledWithOneNowAndHousekeepingFollows) {
  DaConfig config = default_da_config();
  config.sampling_rates_ms = {1000, 1000, 5000};
  WorkerHarness h(config);
  h.connect();
  subscribed(h, "A", 0);
  subscribed(h, "B", 1);
  subscribed(h, "C", 2);
  h.source->set_latency("read_cache", 300ms);  // each poll takes 300 ms
  h.source->clear_calls();

  // Turns time out at 500 ms, then 1000 ms: both 1000 ms bands are due.
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(h.source->count("read_cache"), 0u);
  ASSERT_TRUE(h.turn());
  const Instant polled_at = h.clock.start() + 1000ms;
  EXPECT_EQ(h.source->count("read_cache"), 2u);
  EXPECT_EQ(h.state().bands[0].last_poll, polled_at);
  EXPECT_EQ(h.state().bands[1].last_poll, polled_at);
  EXPECT_EQ(h.state().bands[2].last_poll, h.clock.start());
  // The status was refreshed after the polls.
  EXPECT_TRUE(h.status_now().Connected);
  EXPECT_EQ(h.status_now().PollCount, 2u);

  // The next due instant is 1000 ms after the poll began, not after it ended.
  EXPECT_EQ(h.clock.now(), polled_at + 600ms);
  EXPECT_EQ(h.worker->receive_timeout(), 400ms);
}

TEST(Turn, ServedRequestPostponesPollingUnlessABandIsOverdue) {
  WorkerHarness h;
  h.connect();
  subscribed(h, "A", 0);
  h.source->clear_calls();

  h.clock.advance(900ms);  // band 0 is due in 100 ms
  auto early = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(early.wait_for(0ms).status, ReplyStatus::Answered);
  EXPECT_EQ(h.source->count("read_cache"), 1u);  // the Read's own
  EXPECT_EQ(h.state().bands[0].last_poll, h.clock.start());

  h.clock.advance(100ms);  // due now: the turn serves the request, then polls
  h.source->clear_calls();
  auto due = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(due.wait_for(0ms).status, ReplyStatus::Answered);
  EXPECT_EQ(h.state().bands[0].last_poll, h.clock.now());
  EXPECT_EQ(h.source->count("read_cache"), 1u);  // the poll's; the Read came from memory
}

TEST(Turn, ReconnectIsTriedWhenDueEvenUnderARequestStream) {
  WorkerHarness h;
  h.state().next_reconnect = h.clock.now() + 200ms;
  h.clock.advance(100ms);
  auto before = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(h.source->count("connect"), 0u);

  h.clock.advance(100ms);
  auto after = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(h.source->count("connect"), 1u);
  EXPECT_TRUE(h.state().connected);
  // The request itself was answered before the reconnect.
  EXPECT_EQ(after.wait_for(0ms).value->at(0).status, st::BadNotConnected);
}

TEST(Turn, FailedConnectIsRetriedOneIntervalLater) {
  WorkerHarness h;
  h.source->fail_call("connect", DaError::com(0x800706BAu, "CoCreateInstanceEx", "unavailable"), 1);
  h.worker->connect_source();
  ASSERT_FALSE(h.state().connected);
  const Instant failed_at = h.clock.now();
  ASSERT_TRUE(h.turn());  // waits the whole 5 s interval, then reconnects
  EXPECT_EQ(h.clock.now(), failed_at + 5s);
  EXPECT_EQ(h.source->count("connect"), 2u);
  EXPECT_TRUE(h.state().connected);
  EXPECT_TRUE(h.status_now().Connected);
}

// ---------------------------------------------------------------------------
// Shutdown

TEST(Shutdown, TakenByTheMainReceiveEndsAtOnceAndDropsLaterRequests) {
  WorkerHarness h;
  h.source->set_item("A");
  auto before = ask_read(h, {"A"});
  h.tell(WorkerRequest::Shutdown{});
  auto after = ask_read(h, {"A"});
  h.worker->run();
  EXPECT_EQ(before.wait_for(0ms).status, ReplyStatus::Answered);
  EXPECT_EQ(after.wait_for(0ms).status, ReplyStatus::Closed);
  const auto calls = h.source->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().op, "disconnect");
  EXPECT_EQ(h.log.texts(kWorkerTarget).back(), "DA worker stopped");
  // Nothing can be queued any more.
  EXPECT_TRUE(submit_request(*h.sender, WorkerRequest::Shutdown{}));
}

TEST(Shutdown, QueueClosedEndsTheLoopTheSameWay) {
  WorkerHarness h;
  h.sender.reset();
  h.worker->run();
  EXPECT_EQ(h.source->calls().back().op, "disconnect");
  EXPECT_EQ(h.log.texts(kWorkerTarget).back(), "DA worker stopped");
}

TEST(Shutdown, TakenBetweenPollChunksEndsTheLoopAtTheEndOfThatTurn) {
  DaConfig config = default_da_config();
  config.read_mode = ReadMode::Device;
  config.read_chunk = 1;
  WorkerHarness h(config);
  h.connect();
  subscribed(h, "A", 0);
  subscribed(h, "B", 0);
  h.source->clear_calls();
  // Band 0 is overdue: the turn serves the first Read, then polls, and the
  // poll drains the Shutdown before its first device chunk.
  h.clock.advance(1000ms);
  auto first = ask_read(h, {"A"});
  h.tell(WorkerRequest::Shutdown{});
  auto behind = ask_read(h, {"B"});
  ASSERT_FALSE(h.turn());
  EXPECT_TRUE(h.state().stopping);
  EXPECT_EQ(first.wait_for(0ms).status, ReplyStatus::Answered);
  EXPECT_EQ(h.source->count("read_device"), 1u);  // the first Read's; the poll read nothing
  h.worker->finish();
  EXPECT_EQ(behind.wait_for(0ms).status, ReplyStatus::Closed);
}

TEST(Shutdown, TakenBetweenInitialReadChunksEndsTheLoopAtTheEndOfThatTurn) {
  DaConfig config = default_da_config();
  config.read_chunk = 1;
  WorkerHarness h(config);
  h.connect();
  for (const char* id : {"A", "B", "C"}) {
    subscribed(h, id, 0);
    h.state().initial_pending.insert(id);
  }
  h.source->clear_calls();
  h.tell(WorkerRequest::SetPrefetch{{}});  // served by the main receive
  h.tell(WorkerRequest::Shutdown{});       // drained before the first chunk
  auto later = ask_read(h, {"A"});
  ASSERT_FALSE(h.turn());
  EXPECT_TRUE(h.state().stopping);
  EXPECT_TRUE(h.state().initial_pending.empty());  // abandoned, not put back
  EXPECT_EQ(h.source->count("read_cache"), 0u);
  // Once stopping, a drain takes nothing more.
  EXPECT_FALSE(h.worker->drain_requests());
  h.worker->finish();
  EXPECT_EQ(later.wait_for(0ms).status, ReplyStatus::Closed);
}

// Two UA clients reading back to back keep the queue busy for ever. Each
// drain before a chunk takes only the requests already waiting, so device
// polls and the initial reads of a new subscription still make progress, and
// a Shutdown ends the worker within about one chunk. Real threads and time:
// every read takes 10 ms, far longer than a reader needs to ask again.
TEST(Drain, ClosedLoopReadersNeitherStarveThePollNorHoldBackAShutdown) {
  DaConfig config = default_da_config();
  config.read_mode = ReadMode::Device;
  config.read_chunk = 10;
  config.sampling_rates_ms = {100};
  config.read_cache_ms = 1;  // every Read goes to the server
  auto source = std::make_unique<test::ScriptedDaSource>();
  std::vector<SubscribeEntry> first;
  std::vector<SubscribeEntry> second;
  for (std::uint32_t i = 0; i < 50; ++i) {
    for (auto* list : {&first, &second}) {
      const std::string id = (list == &first ? "t" : "u") + std::to_string(i);
      source->set_item(id);
      list->push_back(SubscribeEntry{id, ItemHandle{list == &first ? 1u : 2u, i + 1}, 100});
    }
  }
  source->on_call = [](const test::DaCall& c) {
    if (c.op.starts_with("read_")) std::this_thread::sleep_for(10ms);
  };
  auto [tx, rx] = request_channel();
  test::FakeSink sink;
  test::LogCapture log;
  log.set_min_level(LogLevel::Info);
  SystemWorkerClock clock;
  auto status = std::make_shared<SharedDaStatus>(new_da_status(config, "scripted"));
  Worker worker(config, std::move(rx), std::move(source), status, 2, clock, sink, log);
  std::thread thread([&] { worker.run(); });

  using Results = std::vector<SubscribeResult>;
  auto subscribe = [&](std::vector<SubscribeEntry> entries) {
    return ask_worker_reply<Results>(tx, 10000ms, [&](ReplySender<Results> reply) {
      return WorkerRequest::Subscribe{std::move(entries), std::move(reply)};
    });
  };
  ASSERT_EQ(subscribe(first).outcome, AskOutcome::Answered);

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      // Each Read names an item whose stored value is too old to answer it.
      for (int n = r; !stop; n += 2) {
        const std::string id = "t" + std::to_string(n % 50);
        auto got = ask_worker_reply<Values>(tx, 10000ms, [&](ReplySender<Values> reply) {
          return WorkerRequest::Read{{id}, std::move(reply)};
        });
        if (got.outcome != AskOutcome::Answered) break;
        ++reads;
      }
    });
  }
  auto good_value_of = [&](const std::string& id) {
    for (const auto& b : sink.batches()) {
      for (const auto& u : b.updates) {
        if (u.node_id == opcua::NodeId(2, id) && u.value.value) return true;
      }
    }
    return false;
  };
  auto wait_until = [](auto done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
  };

  while (reads < 20) std::this_thread::sleep_for(1ms);
  const std::uint64_t polls_before = status->snapshot().PollCount;
  // A subscription made now still gets its first values.
  ASSERT_EQ(subscribe(second).outcome, AskOutcome::Answered);
  EXPECT_TRUE(wait_until([&] { return good_value_of("u49"); }, 3000ms));
  // A poll of 50 items in 5 chunks, each after at most two Reads: about
  // 150 ms.
  EXPECT_TRUE(wait_until([&] { return status->snapshot().PollCount >= polls_before + 3; }, 3000ms))
      << status->snapshot().PollCount - polls_before << " polls";

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_FALSE(submit_request(tx, WorkerRequest::Shutdown{}));
  thread.join();
  const auto took = std::chrono::steady_clock::now() - asked;
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_LT(took, 1000ms);
  EXPECT_GT(reads.load(), 20u);
}

// ---------------------------------------------------------------------------
// Initial reads

TEST(InitialReads, ReadEachSourceInChunksServingRequestsBeforeEachChunk) {
  DaConfig config = default_da_config();
  config.read_chunk = 2;
  WorkerHarness h(config);
  h.connect();
  for (const char* id : {"A", "B", "C"}) subscribed(h, id, 0);
  subscribed(h, "L", 0).limp = true;  // read from the device
  h.worker->note_item_changed("L");
  h.source->set_item("X");  // pending but never subscribed: skipped
  h.worker->item_entry("X");
  for (const char* id : {"A", "B", "C", "L", "X", "Gone"}) h.state().initial_pending.insert(id);
  h.source->clear_calls();
  h.sink.clear();

  h.tell(WorkerRequest::SetPrefetch{{}});  // served by the main receive
  auto write = h.ask<StatusCode>([](ReplySender<StatusCode> tx) {
    return WorkerRequest::Write{"A", Variant(9.0), std::move(tx)};
  });  // drained before the first chunk
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(write.wait_for(0ms).value, st::Good);
  EXPECT_EQ(h.state().served_in_poll, 1u);

  std::vector<std::vector<std::string>> calls;
  for (const auto& call : h.source->calls()) {
    auto ids = call.item_ids;
    ids.insert(ids.begin(), call.op);
    calls.push_back(ids);
  }
  EXPECT_EQ(
      calls,
      (std::vector<std::vector<std::string>>{
          {"write", "A"}, {"read_cache", "A", "B"}, {"read_cache", "C"}, {"read_device", "L"}}));
  EXPECT_EQ(h.state().items.at("A").value->value, Variant(9.0));
  for (const char* id : {"B", "C", "L"}) {
    ASSERT_TRUE(h.state().items.at(id).value) << id;
    EXPECT_EQ(h.state().items.at(id).value->value, Variant(1.5));
  }
  EXPECT_FALSE(h.state().items.at("X").value);
  EXPECT_EQ(h.sink.batches().size(), 3u);  // one per read call
}

TEST(InitialReads, EntryMovedByARequestServedBeforeItsChunkIsDropped) {
  DaConfig config = default_da_config();
  config.read_chunk = 1;
  WorkerHarness h(config);
  h.connect();
  subscribed(h, "A", 1);
  subscribed(h, "B", 1);
  h.state().initial_pending = {"A", "B"};
  h.source->clear_calls();
  h.sink.clear();

  // Drained before the first chunk: a faster subscription moves B from
  // band 1's group to band 0's, after the read lists were made.
  h.tell(WorkerRequest::SetPrefetch{{}});
  auto sub = h.ask<std::vector<SubscribeResult>>([](ReplySender<std::vector<SubscribeResult>> tx) {
    return WorkerRequest::Subscribe{{SubscribeEntry{"B", {1, 7}, 1000}}, std::move(tx)};
  });
  ASSERT_TRUE(h.turn());
  ASSERT_EQ(sub.wait_for(0ms).status, ReplyStatus::Answered);
  ASSERT_EQ(h.state().items.at("B").slot, ItemSlot::in_band(0));
  for (const auto& call : h.source->calls()) {
    for (const auto& id : call.item_ids) EXPECT_NE(id, "?") << call.op;
  }
  for (const auto& batch : h.sink.batches()) {
    for (const auto& update : batch.updates) {
      EXPECT_FALSE(update.value.status && update.value.status->is_bad());
    }
  }
}

TEST(InitialReads, WholeCallFailuresPublishTheirStatusOrMarkTheWorkerDisconnected) {
  DaConfig config = default_da_config();
  config.read_chunk = 1;
  {
    WorkerHarness h(config);
    h.connect();
    subscribed(h, "A", 0);
    subscribed(h, "B", 0);
    h.state().initial_pending = {"A", "B"};
    h.source->fail_call("read_cache", DaError::com(0x80070005u, "IOPCSyncIO::Read", "denied"), 1);
    h.sink.clear();
    ASSERT_TRUE(h.turn());
    ASSERT_TRUE(h.state().items.at("A").value);
    EXPECT_EQ(h.state().items.at("A").value->status, st::BadUserAccessDenied);
    EXPECT_EQ(h.state().items.at("B").value->status, st::Good);
    EXPECT_TRUE(h.state().connected);
  }
  {
    WorkerHarness h(config);
    h.connect();
    subscribed(h, "A", 0);
    subscribed(h, "B", 0);
    h.state().initial_pending = {"A", "B"};
    h.source->fail_call("read_cache", DaError::com(0x80010108u, "IOPCSyncIO::Read", "gone"), 1);
    ASSERT_TRUE(h.turn());
    EXPECT_FALSE(h.state().connected);
    EXPECT_EQ(h.source->count("read_cache"), 1u);
    EXPECT_EQ(h.state().items.at("B").value->status, st::BadNotConnected);
  }
}

TEST(InitialReads, PendingIdsAreDroppedWhileDisconnected) {
  WorkerHarness h;
  h.state().initial_pending = {"A"};
  h.source->fail_call("connect", DaError::com(0x800706BAu, "CoCreateInstanceEx", "unavailable"));
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.state().initial_pending.empty());
  EXPECT_EQ(h.source->count("read_cache") + h.source->count("read_device"), 0u);
}

// ---------------------------------------------------------------------------
// Faults and the end

TEST(Faults, FaultInAPollIsLoggedAndTheLoopGoesOn) {
  WorkerHarness h;
  h.connect();
  subscribed(h, "A", 0);
  h.source->throw_on("read_cache");
  ASSERT_TRUE(h.turn());
  ASSERT_TRUE(h.turn());  // band 0 is polled at 1000 ms
  EXPECT_TRUE(logged(h, LogLevel::Error, kWorkerTarget, "scripted fault in read_cache"));
  h.source->throw_on("");
  auto rx = ask_read(h, {"A"});
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(rx.wait_for(0ms).status, ReplyStatus::Answered);
}

TEST(Faults, FaultInTheInitialReadsIsLoggedAndTheLoopGoesOn) {
  WorkerHarness h;
  h.connect();
  subscribed(h, "A", 0);
  h.state().initial_pending = {"A"};
  h.source->throw_on("read_cache");
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(logged(h, LogLevel::Error, kWorkerTarget, "the initial reads failed"));
  EXPECT_TRUE(h.state().initial_pending.empty());
  h.source->throw_on("");
  ASSERT_TRUE(h.turn());
  EXPECT_TRUE(h.state().connected);
}

TEST(Faults, FaultInAReconnectOrTheHousekeepingIsLoggedCountedAndTheLoopGoesOn) {
  {
    SCOPED_TRACE("reconnect");
    WorkerHarness h;
    h.source->throw_on("connect");
    ASSERT_TRUE(h.turn());
    EXPECT_TRUE(logged(h, LogLevel::Error, kWorkerTarget,
                       "DA worker: the reconnect failed: scripted fault in connect"));
    EXPECT_EQ(h.state().faults, 1u);
    // Tried again one interval later, not at every turn.
    EXPECT_EQ(h.state().next_reconnect, h.clock.now() + 5s);
    h.source->throw_on("");
    while (!h.state().connected) ASSERT_TRUE(h.turn());
    EXPECT_EQ(h.source->count("connect"), 2u);
  }
  struct Case {
    const char* op;
    const char* line;
  };
  for (const Case& c : {Case{"get_status", "DA worker: the status refresh failed"},
                        Case{"remove_items", "DA worker: the idle-item sweep failed"}}) {
    SCOPED_TRACE(c.op);
    DaConfig config = default_da_config();
    config.deactivate_grace_s = 0;
    WorkerHarness h(config);
    h.connect();
    WorkerItem& a = subscribed(h, "A", 0);
    a.band_refs[0] = 0;  // its last subscriber has gone
    h.worker->note_item_changed("A");
    h.worker->place_item("A");
    h.source->throw_on(c.op);
    ASSERT_TRUE(h.turn());
    EXPECT_TRUE(logged(h, LogLevel::Error, kWorkerTarget, c.line));
    EXPECT_EQ(h.state().faults, 1u);
    h.source->throw_on("");
    auto rx = ask_read(h, {"A"});
    ASSERT_TRUE(h.turn());
    EXPECT_EQ(rx.wait_for(0ms).status, ReplyStatus::Answered);
  }
}

// A Subscribe that fails half-way gets no answer: it must leave nothing
// registered or counted behind, as for an answer that came too late.
TEST(Faults, FailedSubscribeUndoesItsRegistrations) {
  WorkerHarness h;
  h.connect();
  h.source->set_item("A");
  h.source->set_item("B");
  h.source->throw_on("add_items");
  auto rx = h.ask<std::vector<SubscribeResult>>([](ReplySender<std::vector<SubscribeResult>> tx) {
    return WorkerRequest::Subscribe{
        {SubscribeEntry{"A", {1, 1}, 1000}, SubscribeEntry{"B", {1, 2}, 5000}}, std::move(tx)};
  });
  ASSERT_TRUE(h.turn());
  EXPECT_EQ(rx.wait_for(0ms).status, ReplyStatus::Closed);
  EXPECT_EQ(h.state().faults, 1u);
  EXPECT_TRUE(h.state().monitored.empty());
  for (const auto& [id, item] : h.state().items) {
    EXPECT_EQ(item.band_refs, (std::vector<std::uint32_t>{0, 0, 0})) << id;
  }
  EXPECT_EQ(h.worker->check_item_accounts(), "");
}

TEST(Faults, FaultOutsideTheBoundariesEndsTheWorkerWithTheEndSequence) {
  WorkerHarness h;
  h.source->throw_on("connect");
  auto queued = ask_read(h, {"A"});
  h.worker->run();
  EXPECT_TRUE(logged(h, LogLevel::Error, kWorkerTarget, "scripted fault in connect"));
  EXPECT_EQ(h.log.texts(kWorkerTarget).back(), "DA worker stopped");
  EXPECT_EQ(queued.wait_for(0ms).status, ReplyStatus::Closed);
}

TEST(WorkerMain, NoSourceFromTheFactoryStopsAtOnceAndReleasesAskers) {
  test::FakeClock clock;
  test::FakeSink sink;
  test::LogCapture log;
  auto [tx, rx] = request_channel(clock.monotonic());
  auto status =
      std::make_shared<SharedDaStatus>(new_da_status(default_da_config(), "x", clock.wall_now()));
  worker_main(default_da_config(), std::move(rx),
              DaSourceFactory([]() -> std::unique_ptr<DaSource> { return nullptr; }), sink, status,
              2, clock, log);
  EXPECT_TRUE(submit_request(tx, WorkerRequest::Shutdown{}));
  EXPECT_EQ(log.texts(kWorkerTarget).back(), "DA worker stopped");
}

TEST(WorkerMain, RunsTheWorkerUntilShutdown) {
  test::FakeClock clock;
  test::FakeSink sink;
  test::LogCapture log;
  auto [tx, rx] = request_channel(clock.monotonic());
  auto status =
      std::make_shared<SharedDaStatus>(new_da_status(default_da_config(), "x", clock.wall_now()));
  auto [reply_tx, reply_rx] = reply_channel<Values>();
  ASSERT_FALSE(submit_request(tx, WorkerRequest::Read{{"A"}, std::move(reply_tx)}));
  ASSERT_FALSE(submit_request(tx, WorkerRequest::Shutdown{}));
  worker_main(default_da_config(), std::move(rx),
              DaSourceFactory([&]() -> std::unique_ptr<DaSource> {
                auto source = std::make_unique<test::ScriptedDaSource>(&clock);
                source->set_item("A");
                return source;
              }),
              sink, status, 2, clock, log);
  auto got = reply_rx.wait_for(0ms);
  ASSERT_EQ(got.status, ReplyStatus::Answered);
  EXPECT_EQ(got.value->at(0).value, Variant(1.5));
  EXPECT_TRUE(status->snapshot().Connected);
  EXPECT_EQ(log.texts(kWorkerTarget).back(), "DA worker stopped");
}

// The thread body on the real clock and queue wait: a request is answered
// as soon as it is queued, and a Shutdown ends the thread.
TEST(RunWorker, ServesOnItsOwnThreadUntilShutdown) {
  auto [tx, rx] = request_channel();
  auto sink = std::make_shared<test::FakeSink>();
  auto status = std::make_shared<SharedDaStatus>(new_da_status(default_da_config(), "simulator"));
  std::thread thread(run_worker, default_da_config(), std::move(rx), make_sim_source(), sink,
                     status, std::uint16_t{2});
  auto read = ask_worker_reply<Values>(tx, std::chrono::minutes(1), [](ReplySender<Values> reply) {
    return WorkerRequest::Read{{"Static.Double"}, std::move(reply)};
  });
  ASSERT_FALSE(submit_request(tx, WorkerRequest::Shutdown{}));
  thread.join();
  ASSERT_EQ(read.outcome, AskOutcome::Answered);
  ASSERT_EQ(read.reply->size(), 1u);
  EXPECT_EQ(read.reply->front().status_or_good(), st::Good);
  EXPECT_TRUE(read.reply->front().value);
  EXPECT_TRUE(status->snapshot().Connected);
  // The receiver is gone with the thread.
  EXPECT_TRUE(submit_request(tx, WorkerRequest::Shutdown{}));
}

}  // namespace
}  // namespace korvo
