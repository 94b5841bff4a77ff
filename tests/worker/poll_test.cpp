#include <gtest/gtest.h>

#include <map>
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

constexpr std::uint32_t kServerUnavailable = 0x800706BAu;
constexpr std::uint32_t kInvalidArg = 0x80070057u;

// A connected worker with `n` items "i0".."i{n-1}" subscribed at `interval`.
struct PollHarness : WorkerHarness {
  explicit PollHarness(DaConfig config, int n = 3, double interval = 1000)
      : WorkerHarness(std::move(config)) {
    std::vector<SubscribeEntry> entries;
    for (int i = 0; i < n; ++i) {
      const std::string id = "i" + std::to_string(i);
      source->set_item(id);
      entries.push_back(
          SubscribeEntry{id, ItemHandle{1, static_cast<std::uint32_t>(i + 1)}, interval});
    }
    connect();
    worker->subscribe_items(entries);
    state().initial_pending.clear();
    source->clear_calls();
    sink.clear();
    log.clear();
  }

  // The poll summary lines.
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (const auto& t : log.texts(kTimingTarget)) {
      if (t.starts_with("poll band=")) out.push_back(t);
    }
    return out;
  }
  std::vector<std::string> lines_with(std::string_view target, std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& t : log.texts(target)) {
      if (t.find(part) != std::string::npos) out.push_back(t);
    }
    return out;
  }
  // The item values handed to the UA side (not the diagnostics), with the
  // number of Good ones.
  std::size_t published(std::size_t* good = nullptr) const {
    std::size_t n = 0;
    for (const auto& b : sink.batches()) {
      for (const auto& u : b.updates) {
        if (!is_item(u.node_id)) continue;
        ++n;
        if (good != nullptr && u.value.status_or_good().is_good()) ++*good;
      }
    }
    return n;
  }
  bool is_item(const opcua::NodeId& node) const {
    for (const auto& [id, item] : worker->state().items) {
      if (node == opcua::NodeId(2, id)) return true;
    }
    return false;
  }
  void queue(WorkerRequest request) { ASSERT_FALSE(submit_request(*sender, std::move(request))); }
};

DaConfig config_with(ReadMode mode, std::uint64_t read_chunk = 1000,
                     DeliveryMode delivery = DeliveryMode::Chunk) {
  DaConfig c = default_da_config();
  c.read_mode = mode;
  c.read_chunk = read_chunk;
  c.delivery = delivery;
  return c;
}

TEST(PollBand, CacheReadStoresPublishesAndReports) {
  PollHarness h(config_with(ReadMode::Auto));
  h.source->item("i2").quality = 0x18;  // communication failure
  h.source->set_latency("read_cache", 7ms);
  h.worker->poll_band(0);

  ASSERT_EQ(h.source->count("read_cache"), 1u);
  EXPECT_EQ(h.source->calls()[0].item_ids, (std::vector<std::string>{"i0", "i1", "i2"}));
  EXPECT_EQ(h.published(), 3u);
  EXPECT_EQ(h.state().poll_count, 1u);
  EXPECT_EQ(h.state().items.at("i2").value->status, st::BadNoCommunication);

  const DaStatus s = h.status_now();
  EXPECT_EQ(s.ItemsGood, 2u);
  EXPECT_EQ(s.LastPollItems, 3u);
  EXPECT_EQ(s.LastPollCalls, 1u);
  EXPECT_EQ(s.LastPollBandMs, 1000u);
  EXPECT_DOUBLE_EQ(s.LastPollDurationMs, 7.0);
  EXPECT_DOUBLE_EQ(s.LastPollSlowestCallMs, 7.0);
  EXPECT_EQ(s.LastPollSlowestItem, "i0");
  EXPECT_EQ(s.PollOverruns, 0u);

  EXPECT_EQ(h.summaries(),
            std::vector<std::string>{
                "poll band=1000 items=3 device=0 calls=1 ms=7 call_ms min=7 avg=7 max=7 good=2 "
                "changed=3 served=0 waiting=0 slowest: \"i0\" +2 7 ms; bad: \"i2\" "
                "BadNoCommunication (2150694912)"});

  // The same values again are no change.
  h.worker->poll_band(0);
  EXPECT_EQ(h.published(), 3u);
}

TEST(PollBand, SlowestListsThreeCallsLongestFirst) {
  PollHarness h(config_with(ReadMode::Device, 1), 4);
  int call = 0;
  const Duration latency[] = {3ms, 9ms, 3ms, 9ms};
  h.source->on_call = [&](const test::DaCall& c) {
    if (c.op == "read_device") h.clock.advance(latency[call++]);
  };
  h.worker->poll_band(0);
  const auto lines = h.summaries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("calls=4 ms=24 call_ms min=3 avg=6 max=9"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("slowest: \"i1\" 9 ms, \"i3\" 9 ms, \"i0\" 3 ms"), std::string::npos)
      << lines[0];
  // Of equal durations the later call is the slowest.
  EXPECT_EQ(h.status_now().LastPollSlowestItem, "i3");
}

TEST(PollBand, BandWithNothingToReadDoesNothing) {
  PollHarness h(config_with(ReadMode::Auto));
  h.worker->poll_band(1);
  EXPECT_TRUE(h.source->calls().empty());
  EXPECT_EQ(h.state().poll_count, 0u);
  EXPECT_TRUE(h.summaries().empty());
}

TEST(PollBand, DeviceChunksServeTheQueueBeforeEachChunk) {
  PollHarness h(config_with(ReadMode::Device, 2), 5);
  // One request is waiting when the poll starts; one more arrives during
  // each device read.
  h.queue(WorkerRequest::SetPrefetch{});
  h.source->on_call = [&](const test::DaCall& c) {
    if (c.op == "read_device") h.queue(WorkerRequest::SetPrefetch{});
  };
  h.worker->poll_band(0);

  std::vector<std::string> order;
  for (const auto& line : h.log.lines()) {
    if (line.target == kRequestTarget) order.push_back("request");
    if (line.target == kTimingTarget && line.text.starts_with("DA read source=device")) {
      order.push_back(line.text.substr(line.text.find("chunk="), 9));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"request", "chunk=1/3", "request", "chunk=2/3",
                                             "request", "chunk=3/3"}));
  EXPECT_EQ(h.state().served_in_poll, 3u);
  EXPECT_EQ(h.lines_with(kTimingTarget, "served=3 waiting=1").size(), 1u);
  EXPECT_EQ(h.published(), 5u);
}

// Band items and a refused item of the band sit in two groups: each group
// is read with its own handles, in its own chunks.
TEST(PollBand, DeviceReadsEachGroupInItsOwnChunks) {
  PollHarness h(config_with(ReadMode::Device, 2), 3);
  h.source->set_item("R");
  h.source->fail_item("add_items_active", "R", DaError::com(kInvalidArg, "AddItems", "no"));
  h.worker->subscribe_items(std::vector<SubscribeEntry>{{"R", ItemHandle{1, 9}, 1000}});
  ASSERT_TRUE(h.state().items.at("R").refused);
  h.source->clear_calls();
  h.worker->poll_band(0);

  std::map<GroupHandle, std::vector<std::size_t>> chunk_sizes;
  std::map<GroupHandle, std::multiset<DaServerHandle>> read;
  for (const auto& c : h.source->calls()) {
    if (c.op != "read_device") continue;
    chunk_sizes[c.group].push_back(c.handles.size());
    read[c.group].insert(c.handles.begin(), c.handles.end());
  }
  std::map<GroupHandle, std::multiset<DaServerHandle>> want;
  for (const char* id : {"i0", "i1", "i2", "R"}) {
    const WorkerItem& item = h.state().items.at(id);
    want[item.group].insert(item.server_handle);
  }
  EXPECT_EQ(read, want);
  const GroupHandle band = *h.state().bands[0].group;
  const GroupHandle ondemand = *h.state().ondemand_group;
  EXPECT_EQ(chunk_sizes[band], (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(chunk_sizes[ondemand], (std::vector<std::size_t>{1}));
  std::size_t good = 0;
  EXPECT_EQ(h.published(&good), 4u);
  EXPECT_EQ(good, 4u);
}

// A poll that cannot finish leaves no statistics; in chunk delivery the
// values it had already read stay published.
TEST(PollBand, AbortedPollReportsNothing) {
  enum class Abort { Shutdown, LostConnection };
  for (Abort abort : {Abort::Shutdown, Abort::LostConnection}) {
    for (DeliveryMode delivery : {DeliveryMode::Chunk, DeliveryMode::Poll}) {
      SCOPED_TRACE(std::string(to_string(delivery)) +
                   (abort == Abort::Shutdown ? " shutdown" : " lost"));
      PollHarness h(config_with(ReadMode::Device, 2, delivery), 4);
      if (abort == Abort::Shutdown) {
        h.source->on_call = [&](const test::DaCall& c) {
          if (c.op == "read_device") h.queue(WorkerRequest::Shutdown{});
        };
      } else {
        h.source->fail_call("read_device", DaError::com(kServerUnavailable, "Read", "gone"), 2);
      }
      h.worker->poll_band(0);

      EXPECT_EQ(h.source->count("read_device"), 2u - (abort == Abort::Shutdown ? 1 : 0));
      EXPECT_EQ(h.state().stopping, abort == Abort::Shutdown);
      EXPECT_EQ(h.state().connected, abort == Abort::Shutdown);
      EXPECT_EQ(h.state().poll_count, 0u);
      EXPECT_EQ(h.status_now().LastPollItems, 0u);
      EXPECT_TRUE(h.summaries().empty());
      std::size_t good = 0;
      h.published(&good);
      EXPECT_EQ(good, delivery == DeliveryMode::Chunk ? 2u : 0u);
      if (abort == Abort::LostConnection) {
        EXPECT_EQ(h.lines_with(kWorkerTarget, "DA device read for band 0 failed: ").size(), 1u);
      }
    }
  }
}

TEST(PollBand, DeliveryChunkPublishesPerCallAndPollOnceAtTheEnd) {
  for (DeliveryMode delivery : {DeliveryMode::Chunk, DeliveryMode::Poll}) {
    SCOPED_TRACE(std::string(to_string(delivery)));
    PollHarness h(config_with(ReadMode::Device, 2, delivery), 5);
    h.worker->poll_band(0);
    ASSERT_EQ(h.sink.batches().size(), delivery == DeliveryMode::Chunk ? 3u : 1u);
    EXPECT_EQ(h.published(), 5u);
    EXPECT_EQ(h.status_now().LastPollItems, 5u);
    EXPECT_EQ(h.state().poll_count, 1u);
  }
}

// A band's cache read is handed on in slices of 8,192 samples: with more
// items than that (one slice and a part, and exactly two slices), every
// item is published once, with its value, and the poll counts them all.
TEST(PollBand, LargeCacheReadIsHandedOnWhole) {
  for (const int n : {8192 + 3, 2 * 8192}) {
    for (DeliveryMode delivery : {DeliveryMode::Chunk, DeliveryMode::Poll}) {
      SCOPED_TRACE(testing::Message() << n << " " << to_string(delivery));
      PollHarness h(config_with(ReadMode::Cache, 1000, delivery), n);
      h.source->item("i8194").quality = 0x18;  // one bad item in the second slice
      h.worker->poll_band(0);
      ASSERT_EQ(h.source->count("read_cache"), 1u);
      std::set<std::string> seen;
      std::size_t updates = 0, good = 0;
      for (const auto& b : h.sink.batches()) {
        for (const auto& u : b.updates) {
          const std::string node = u.node_id.to_string();
          if (node.find("@diag") != std::string::npos) continue;
          ++updates;
          seen.insert(node);
          if (u.value.status_or_good().is_good()) ++good;
        }
      }
      EXPECT_EQ(updates, static_cast<std::size_t>(n));
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
      EXPECT_EQ(good, static_cast<std::size_t>(n - 1));
      EXPECT_EQ(h.state().items.at("i8194").value->status, st::BadNoCommunication);
      EXPECT_TRUE(h.state().items.at("i" + std::to_string(n - 1)).value.has_value());
      const DaStatus s = h.status_now();
      EXPECT_EQ(s.LastPollItems, static_cast<std::uint64_t>(n));
      EXPECT_EQ(s.ItemsGood, static_cast<std::uint64_t>(n - 1));
      ASSERT_EQ(h.summaries().size(), 1u);
      EXPECT_NE(h.summaries()[0].find(fmt::format("changed={} ", n)), std::string::npos)
          << h.summaries()[0];
    }
  }
}

TEST(PollBand, OverrunIsALongerPollThanTheRateWarnedEveryFiveMinutes) {
  PollHarness h(config_with(ReadMode::Auto));
  struct Step {
    Duration latency;
    Duration wait_after;
    std::uint64_t overruns;
    std::size_t warnings;
  };
  const Step steps[] = {
      {1000ms, 60s, 0, 0},   // exactly the rate
      {1001ms, 60s, 1, 1},   // one millisecond over
      {1500ms, 240s, 2, 1},  // 60 s after the warning: counted, not warned
      {1001ms, 0s, 3, 2},    // 302.5 s after the warning
  };
  for (const auto& step : steps) {
    h.source->set_latency("read_cache", step.latency);
    h.worker->poll_band(0);
    EXPECT_EQ(h.state().poll_overruns, step.overruns);
    EXPECT_EQ(h.status_now().PollOverruns, step.overruns);
    EXPECT_EQ(h.lines_with(kWorkerTarget, "band 1000 ms: one poll took").size(), step.warnings);
    h.clock.advance(step.wait_after);
  }
  EXPECT_EQ(h.lines_with(kWorkerTarget, "band 1000 ms: one poll took")[0],
            "band 1000 ms: one poll took 1001 ms for 3 items (0 from the device); the DA server "
            "cannot keep up with this rate. Subscribe these tags at a slower rate, or lower "
            "read_chunk so other requests are served in between");
}

TEST(PollBand, FailedCacheRead) {
  struct Case {
    ReadMode mode;
    std::uint32_t hr;
    bool disconnected;
  };
  const Case cases[] = {
      {ReadMode::Cache, kInvalidArg, true},
      {ReadMode::Auto, kServerUnavailable, true},
      {ReadMode::Auto, kInvalidArg, false},  // band limp: read from the device instead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.mode)) + " " + std::to_string(c.hr));
    PollHarness h(config_with(c.mode));
    h.source->fail_call("read_cache", DaError::com(c.hr, "Read", "failed"));
    h.worker->poll_band(0);
    EXPECT_EQ(h.state().connected, !c.disconnected);
    EXPECT_EQ(h.lines_with(kWorkerTarget, "DA poll of band 0 failed: ").size(),
              c.disconnected ? 1u : 0u);
    EXPECT_EQ(h.source->count("read_device"), c.disconnected ? 0u : 1u);
    EXPECT_EQ(h.state().poll_count, c.disconnected ? 0u : 1u);
  }
}

TEST(PollBand, FailedDeviceChunkGivesBadValuesAndGoesOn) {
  PollHarness h(config_with(ReadMode::Device, 2), 3);
  h.source->fail_call("read_device", DaError::com(kInvalidArg, "Read", "bad"), 1);
  h.worker->poll_band(0);
  EXPECT_TRUE(h.state().connected);
  EXPECT_EQ(h.source->count("read_device"), 2u);
  const auto warn = h.lines_with(kWorkerTarget, "band 0: device read of 2 items failed: ");
  EXPECT_EQ(warn.size(), 1u);
  EXPECT_EQ(h.state().items.at("i0").value->status, st::BadInvalidArgument);
  EXPECT_FALSE(h.state().items.at("i0").value->value);
  EXPECT_EQ(h.state().items.at("i2").value->status, StatusCode());
  EXPECT_EQ(h.state().poll_count, 1u);
}

// A request served between two chunks moves an item to another band: the
// poll must not read its old handle and publish a Bad value for it.
TEST(PollBand, ItemMovedBetweenChunksIsNotReadAtItsOldHandle) {
  PollHarness h(config_with(ReadMode::Device, 1), 3);
  bool sent = false;
  h.source->on_call = [&](const test::DaCall& c) {
    if (c.op == "read_device" && !sent) {
      sent = true;
      h.queue(WorkerRequest::Modify{{{ItemHandle{1, 3}, 5000}}});
    }
  };
  h.worker->poll_band(0);
  EXPECT_EQ(h.state().items.at("i2").slot, ItemSlot::in_band(1));
  for (const auto& c : h.source->calls()) {
    if (c.op == "read_device") {
      EXPECT_EQ(std::count(c.item_ids.begin(), c.item_ids.end(), "?"), 0);
      EXPECT_EQ(std::count(c.item_ids.begin(), c.item_ids.end(), "i2"), 0);
    }
  }
  EXPECT_EQ(h.source->count("read_device"), 2u);
  std::size_t good = 0;
  EXPECT_EQ(h.published(&good), 2u);
  EXPECT_EQ(good, 2u);
}

TEST(PollBand, RefusedItemIsReadOnlyInItsFirstSubscribedBand) {
  DaConfig config = config_with(ReadMode::Auto);
  WorkerHarness h(config);
  h.source->set_item("A");
  h.source->fail_item("add_items_active", "A", DaError::com(kInvalidArg, "AddItems", "no"));
  h.connect();
  h.worker->subscribe_items(
      std::vector<SubscribeEntry>{{"A", ItemHandle{1, 1}, 5000}, {"A", ItemHandle{1, 2}, 60000}});
  ASSERT_TRUE(h.state().items.at("A").refused);
  h.source->clear_calls();
  h.worker->poll_band(2);
  EXPECT_EQ(h.source->count("read_device"), 0u);
  h.worker->poll_band(1);
  ASSERT_EQ(h.source->count("read_device"), 1u);
  EXPECT_EQ(h.source->calls().back().group, *h.state().ondemand_group);
}

// ---------------------------------------------------------------------------
// What a Read or a Write learns between polls

// How often `id` was published with `value`.
std::size_t times_published(const WorkerHarness& h, const std::string& id,
                            const opcua::Variant& value) {
  std::size_t n = 0;
  for (const auto& b : h.sink.batches()) {
    for (const auto& u : b.updates)
      n += u.node_id == opcua::NodeId(2, id) && u.value.value == value;
  }
  return n;
}

// A Read that finds the stored value too old reads the server; what it
// learns is news for the subscribers too, or the polls that follow (which
// find the value unchanged) would never tell them.
TEST(ReadBetweenPolls, ChangeFoundByAReadReachesTheSubscribersExactlyOnce) {
  for (ReadMode mode : {ReadMode::Auto, ReadMode::Device}) {
    SCOPED_TRACE(std::string(to_string(mode)));
    PollHarness h(config_with(mode), 1);
    h.source->item("i0").value = opcua::Variant(1.0);
    h.worker->poll_band(0);
    ASSERT_EQ(times_published(h, "i0", opcua::Variant(1.0)), 1u);

    h.source->item("i0").value = opcua::Variant(2.0);
    h.clock.advance(1001ms);  // past the read-cache window
    auto rx = test::ask_read(h, {"i0"});
    ASSERT_TRUE(h.worker->drain_requests());
    auto got = rx.wait_for(0ms);
    ASSERT_EQ(got.status, ReplyStatus::Answered);
    EXPECT_EQ(got.value->at(0).value, opcua::Variant(2.0));
    // The Read is no poll: its values do not enter the poll's statistics.
    EXPECT_TRUE(h.state().poll_bad.empty());

    h.worker->poll_band(0);
    h.worker->poll_band(0);
    EXPECT_EQ(times_published(h, "i0", opcua::Variant(2.0)), 1u);
    EXPECT_EQ(h.state().items.at("i0").value->value, opcua::Variant(2.0));
  }
}

// With delivery "poll" the samples are stored when the poll ends. A Write
// served between two chunks is newer than the sample read before it: the
// Read right after the poll must ask the server, not answer the old value
// from memory as fresh.
TEST(ReadBetweenPolls, SampleReadBeforeAWriteIsNotStoredOverIt) {
  PollHarness h(config_with(ReadMode::Device, 1, DeliveryMode::Poll), 2);
  h.source->item("i0").value = opcua::Variant(1.0);
  ReplyReceiver<opcua::StatusCode> written;
  bool sent = false;
  h.source->on_call = [&](const test::DaCall& c) {
    if (c.op == "read_device" && !sent) {  // i0's chunk
      sent = true;
      written = test::ask_write(h, "i0", opcua::Variant(9.0));
    }
  };
  h.worker->poll_band(0);
  h.source->on_call = nullptr;
  ASSERT_EQ(written.wait_for(0ms).value, opcua::StatusCode(opcua::status::Good));
  EXPECT_EQ(h.state().poll_count, 1u);
  EXPECT_EQ(times_published(h, "i0", opcua::Variant(1.0)), 0u);

  auto rx = test::ask_read(h, {"i0", "i1"});
  h.source->clear_calls();
  ASSERT_TRUE(h.worker->drain_requests());
  auto got = rx.wait_for(0ms);
  ASSERT_EQ(got.status, ReplyStatus::Answered);
  EXPECT_EQ(got.value->at(0).value, opcua::Variant(9.0));
  EXPECT_EQ(h.source->count("read_device"), 1u);  // i0 from the server, i1 from memory
  EXPECT_EQ(times_published(h, "i0", opcua::Variant(9.0)), 1u);
}

}  // namespace
}  // namespace korvo
