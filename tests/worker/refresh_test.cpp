#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "placement.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::subscribe;
using test::WorkerHarness;

const DaError kBadType = DaError::com(0xC0040004u, "AddItems", "The server cannot convert.");

// Items: "n" normal in band 0, "l" limp in band 0, "m" normal in band 1,
// "r" refused (on-demand, limp), "o" read once (on-demand), "u" unplaced.
struct Table : WorkerHarness {
  explicit Table(ReadMode mode) : WorkerHarness(config_for(mode)) {
    for (const char* id : {"n", "l", "m", "r", "o", "u"}) source->set_item(id);
    connect();
    subscribe(*this, "n", 0);
    subscribe(*this, "l", 0);
    subscribe(*this, "m", 1);
    source->fail_item("add_items_active", "r", kBadType);
    subscribe(*this, "r", 0);
    EXPECT_TRUE(worker->add_ondemand("o").ok());
    worker->item_entry("u");
    auto& l = *state().items.find("l");
    l.second.limp = true;
    worker->note_item_changed(l);
  }
  static DaConfig config_for(ReadMode mode) {
    DaConfig c = default_da_config();
    c.read_mode = mode;
    return c;
  }
};

TEST(RefreshStatus, CountsComeFromTheKeptListsByReadMode) {
  struct Case {
    ReadMode mode;
    bool band1_limp;
    std::uint32_t device;
    bool limp_mode;
  };
  const Case cases[] = {
      // l and r.
      {ReadMode::Auto, false, 2, true},
      // Band 1 limps: m too.
      {ReadMode::Auto, true, 3, true},
      // Device mode: every band record (n, l, m) and r.
      {ReadMode::Device, false, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.mode)) + (c.band1_limp ? " band 1 limp" : ""));
    Table h(c.mode);
    if (c.band1_limp) h.state().bands[1].limp_since = h.clock.now();
    h.worker->refresh_status();
    const DaStatus s = h.status_now();
    EXPECT_EQ(s.KnownItems, 6u);
    EXPECT_EQ(s.ActiveItems, 3u);
    EXPECT_EQ(s.DeviceReadItems, c.device);
    EXPECT_EQ(s.LimpMode, c.limp_mode);
  }
  // No limp record and no limp band: not in limp mode; an on-demand record
  // that limps without being refused does not count as a device read.
  Table h(ReadMode::Auto);
  for (const char* id : {"l", "r"}) {
    auto& e = *h.state().items.find(id);
    e.second.limp = false;
    e.second.refused = false;
    h.worker->note_item_changed(e);
  }
  h.worker->refresh_status();
  EXPECT_FALSE(h.status_now().LimpMode);
  EXPECT_EQ(h.status_now().DeviceReadItems, 0u);
  auto& o = *h.state().items.find("o");
  o.second.limp = true;
  h.worker->note_item_changed(o);
  h.worker->refresh_status();
  EXPECT_TRUE(h.status_now().LimpMode);
  EXPECT_EQ(h.status_now().DeviceReadItems, 0u);
}

TEST(RefreshStatus, StoresStatisticsAndPublishesEveryVariableWithFreshTimestamps) {
  WorkerHarness h;
  h.connect();
  h.state().poll_count = 7;
  h.state().poll_overruns = 2;
  h.state().device_reads = 40;
  h.state().requests_skipped = 3;
  h.state().request_wait_max = 1500us;
  submit_request(*h.sender, WorkerRequest{WorkerRequest::Shutdown{}});
  h.worker->refresh_status();
  DaStatus s = h.status_now();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.PollCount, 7u);
  EXPECT_EQ(s.PollOverruns, 2u);
  EXPECT_EQ(s.DeviceReads, 40u);
  EXPECT_EQ(s.DeviceReadMsPerItem, 0.0);
  EXPECT_EQ(s.RequestsSkipped, 3u);
  EXPECT_EQ(s.RequestWaitMaxMs, 1.5);
  EXPECT_EQ(s.RequestsWaiting, 1u);

  // The same values again: still all 29 published, with new timestamps.
  h.clock.advance(1s);
  h.sink.clear();
  h.worker->refresh_status();
  const auto batches = h.sink.batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& updates = batches[0].updates;
  ASSERT_EQ(updates.size(), 29u);
  EXPECT_EQ(updates[0].node_id, opcua::NodeId(2, "@diag/DaServer"));
  EXPECT_EQ(updates[28].node_id, opcua::NodeId(2, "@diag/LastError"));
  for (const auto& u : updates) {
    EXPECT_EQ(u.value.status, opcua::StatusCode(0));
    EXPECT_EQ(u.value.source_timestamp, h.clock.wall_now());
    EXPECT_EQ(u.value.server_timestamp, h.clock.wall_now());
  }
}

TEST(RefreshStatus, QueriesTheServerAtMostEveryTenSecondsWhileConnected) {
  WorkerHarness h;
  h.connect();
  h.worker->refresh_status();
  EXPECT_EQ(h.source->count("get_status"), 1u);
  h.clock.advance(9999ms);
  h.worker->refresh_status();
  EXPECT_EQ(h.source->count("get_status"), 1u);
  h.clock.advance(1ms);
  DaServerStatus fault;
  fault.server_state = 6;
  h.source->set_status(fault);
  h.worker->refresh_status();
  EXPECT_EQ(h.source->count("get_status"), 2u);
  EXPECT_EQ(h.status_now().ServerState, "Communication Fault");

  // Disconnected: "Disconnected", and no query until the connection is back.
  h.worker->mark_disconnected(DaError::not_connected());
  h.clock.advance(60s);
  h.worker->refresh_status();
  EXPECT_EQ(h.source->count("get_status"), 2u);
  EXPECT_EQ(h.status_now().ServerState, "Disconnected");
  EXPECT_FALSE(h.status_now().Connected);
}

}  // namespace
}  // namespace korvo
