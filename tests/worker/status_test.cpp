/*
 * Tests for the worker's status record and how it is published. `new_da_status` fills a `DaStatus`
 * from the DA settings, a server label and a poll time. `da_status_values` flattens the record
 * into an ordered list of named, typed scalar variables, and `da_status_value` looks up one of
 * them by its exact name. The last two tests drive `refresh_server_status` through a connected
 * `WorkerHarness`. They check that the server's reported state and vendor are stored, and that a
 * failing status call only changes the state text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "worker/status.h"

namespace korvo {
namespace {

using opcua::BuiltinType;
using test::WorkerHarness;

TEST(DaStatusRecord, StartsFromTheDaSettingsAndTheLabel) {
  DaConfig da = default_da_config();
  da.allow_writes = true;
  da.read_mode = ReadMode::Device;
  da.browse_cache_s = 90;
  // A fixed tick count gives the test a known poll time to compare.
  const auto t = opcua::DateTime::from_ticks(133'000'000'000'000'000);
  // The label is stored as `DaServer` unchanged.
  const DaStatus s = new_da_status(da, "Matrikon.OPC.Simulation.1 on plant7", t);

  DaStatus expected;
  expected.DaServer = "Matrikon.OPC.Simulation.1 on plant7";
  expected.WritesEnabled = true;
  // The default rates are joined with ", ".
  expected.SamplingRatesMs = "1000, 5000, 60000";
  expected.BrowseCacheSeconds = 90;
  // Device read mode shows as "device" in the record.
  expected.ReadMode = "device";
  expected.LastPollTime = t;
  EXPECT_EQ(s, expected);
  // Fields not taken from the settings keep their defaults: the state text is "Unknown" and the
  // per-item device time is 0.
  EXPECT_EQ(s.ServerState, "Unknown");
  EXPECT_EQ(s.DeviceReadMsPerItem, 0.0);

  da.sampling_rates_ms = {250};
  // A single rate gives just that number, with no separator.
  EXPECT_EQ(new_da_status(da, "x", t).SamplingRatesMs, "250");
}

TEST(DaStatusValues, TwentyNineVariablesInOrderWithTheirTypes) {
  DaStatus s = new_da_status(default_da_config(), "sim");
  s.Connected = true;
  s.KnownItems = 4;
  s.PollCount = 9;
  s.LastPollDurationMs = 2.5;
  s.LastError = "gone";
  // The list has a fixed order, so the checks below can pick entries by index.
  const auto values = da_status_values(s);

  const std::pair<const char*, BuiltinType> expected[] = {
      {"DaServer", BuiltinType::String},
      {"Connected", BuiltinType::Boolean},
      {"ServerState", BuiltinType::String},
      {"VendorInfo", BuiltinType::String},
      {"WritesEnabled", BuiltinType::Boolean},
      {"SamplingRatesMs", BuiltinType::String},
      {"BrowseCacheSeconds", BuiltinType::UInt32},
      {"ReadMode", BuiltinType::String},
      {"KnownItems", BuiltinType::UInt32},
      {"ActiveItems", BuiltinType::UInt32},
      {"LimpMode", BuiltinType::Boolean},
      {"DeviceReadItems", BuiltinType::UInt32},
      {"ItemsGood", BuiltinType::UInt32},
      {"PollCount", BuiltinType::UInt64},
      {"LastPollDurationMs", BuiltinType::Double},
      {"LastPollTime", BuiltinType::DateTime},
      {"LastPollBandMs", BuiltinType::UInt32},
      {"LastPollItems", BuiltinType::UInt32},
      {"LastPollCalls", BuiltinType::UInt32},
      {"LastPollSlowestCallMs", BuiltinType::Double},
      {"LastPollSlowestItem", BuiltinType::String},
      {"PollOverruns", BuiltinType::UInt64},
      {"DeviceReads", BuiltinType::UInt64},
      {"DeviceReadMsPerItem", BuiltinType::Double},
      {"RequestsWaiting", BuiltinType::UInt32},
      {"LastRequestWaitMs", BuiltinType::Double},
      {"RequestWaitMaxMs", BuiltinType::Double},
      {"RequestsSkipped", BuiltinType::UInt64},
      {"LastError", BuiltinType::String},
  };
  // Exactly 29 entries, one per variable, in the order above.
  ASSERT_EQ(values.size(), std::size(expected));
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].name, expected[i].first) << i;
    EXPECT_EQ(values[i].type, expected[i].second) << values[i].name;
    // Each value is a scalar whose variant type equals the declared type.
    EXPECT_TRUE(values[i].value.is_scalar()) << values[i].name;
    EXPECT_EQ(values[i].value.type(), expected[i].second) << values[i].name;
  }
  EXPECT_EQ(values[0].value, opcua::Variant("sim"));
  EXPECT_EQ(values[1].value, opcua::Variant(true));
  EXPECT_EQ(values[8].value, opcua::Variant(std::uint32_t{4}));
  EXPECT_EQ(values[13].value, opcua::Variant(std::uint64_t{9}));
  EXPECT_EQ(values[14].value, opcua::Variant(2.5));
  EXPECT_EQ(values[15].value, opcua::Variant(s.LastPollTime));
  EXPECT_EQ(values[28].value, opcua::Variant("gone"));

  // One variable by its name is the same entry; a name must match whole.
  for (const auto& v : values) {
    // A lookup by name must return the same name, type and value as that entry in the full list.
    const auto one = da_status_value(s, v.name);
    ASSERT_TRUE(one) << v.name;
    EXPECT_EQ(one->name, v.name);
    EXPECT_EQ(one->type, v.type) << v.name;
    EXPECT_EQ(one->value, v.value) << v.name;
  }
  // Names match whole and by case, so an empty name, a prefix, a longer name, a lower-case name
  // and an unknown name all find nothing.
  for (const char* name : {"", "Poll", "PollCounts", "pollcount", "UaSessions"}) {
    EXPECT_FALSE(da_status_value(s, name)) << name;
  }
}

TEST(DaStatusValues, BrowseCacheSecondsPublishesItsLow32Bits) {
  DaStatus s;
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {1800, 1800}, {4294967295ull, 4294967295u}, {4294967296ull, 0}, {4294967301ull, 5}};
  for (auto [stored, published] : cases) {
    s.BrowseCacheSeconds = stored;
    // Entry 6 is BrowseCacheSeconds in the published order.
    EXPECT_EQ(da_status_values(s)[6].value, opcua::Variant(published)) << stored;
  }
}

TEST(RefreshServerStatus, StoresTheStateTextAndVendor) {
  WorkerHarness h;
  h.connect();
  DaServerStatus reported;
  // The test expects state number 6 to be stored as the text "Communication Fault".
  reported.server_state = 6;
  reported.vendor_info = "ACME DA 3.1";
  h.source->set_status(reported);
  h.clock.advance(std::chrono::seconds(3));

  h.worker->refresh_server_status();
  EXPECT_EQ(h.status_now().ServerState, "Communication Fault");
  EXPECT_EQ(h.status_now().VendorInfo, "ACME DA 3.1");
  // A refresh records the time of the check, and it is counted as one `get_status` call.
  EXPECT_EQ(h.state().last_status_check, h.clock.now());
  EXPECT_EQ(h.source->count("get_status"), 1u);
}

TEST(RefreshServerStatus, FailureShowsInTheStateAndLeavesTheConnectionAlone) {
  WorkerHarness h;
  h.connect();
  // The first refresh stores a vendor, so the failure below must be seen to clear it.
  h.worker->refresh_server_status();  // vendor known first
  h.source->fail_call("get_status", DaError::com(0x800706BAu, "IOPCServer::GetStatus",
                                                 "The RPC server is unavailable."));
  h.log.clear();

  h.worker->refresh_server_status();
  const DaStatus s = h.status_now();
  // The failure goes into the state text as "GetStatus failed: " followed by the error's message.
  EXPECT_EQ(s.ServerState, "GetStatus failed: " + DaError::com(0x800706BAu, "IOPCServer::GetStatus",
                                                               "The RPC server is unavailable.")
                                                      .message());
  EXPECT_EQ(s.VendorInfo, "");
  // A failed status call keeps the connection, logs nothing and publishes nothing.
  EXPECT_TRUE(h.state().connected);
  EXPECT_TRUE(h.log.lines().empty());
  EXPECT_TRUE(h.sink.batches().empty());
}

}  // namespace
}  // namespace korvo
