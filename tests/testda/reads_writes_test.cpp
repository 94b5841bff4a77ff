// The cache model, device reads and writes of the test server.
#include "support.h"

namespace {

using testda::Rule;
using testda::State;

// FILETIME ticks are 100 ns, so 10,000,000 ticks make one second.
constexpr std::int64_t kSecond = 10000000;

TEST_F(Scenario, CacheFollowsTheGroupRate) {
  Ref<IOPCItemMgt> mgt;
  Ref<IOPCSyncIO> io;
  // The group rate is 1000 ms, so one cache period equals kSecond.
  add_group("korvo-band-1", mgt, io, 1000);
  std::vector<HRESULT> codes;
  std::vector<OPCHANDLE> active, inactive;
  add_items(mgt.get(), {"Plant.Area1.Pump1.PV"}, true, &codes, &active);
  add_items(mgt.get(), {"Plant.Area1.Pump1.SP"}, false, &codes, &inactive);

  // Before the first period, the active item waits for initial data and the inactive one is out of
  // service. Both read as VT_EMPTY.
  Read r = read(io.get(), OPC_DS_CACHE, {active[0], inactive[0]});
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.values[0].vt(), VT_EMPTY);
  EXPECT_EQ(r.qualities[0], OPC_QUALITY_WAITING_FOR_INITIAL_DATA);
  EXPECT_EQ(r.values[1].vt(), VT_EMPTY);
  EXPECT_EQ(r.qualities[1], OPC_QUALITY_OUT_OF_SERVICE);

  now_ += kSecond;  // one period: the first update
  r = read(io.get(), OPC_DS_CACHE, {active[0]});
  ASSERT_EQ(r.values[0].vt(), VT_R8);
  EXPECT_EQ(r.values[0].get().dblVal, 11.0);
  EXPECT_EQ(r.qualities[0], OPC_QUALITY_GOOD);
  // The cache timestamp is the clock value at which the update happened.
  EXPECT_EQ(r.times[0], now_);

  // The device value changes, but an active cache read only picks it up on the next period.
  device_->edit(
      [](State& s) { s.find_leaf(W("Plant.Area1.Pump1.PV"))->value = testda::Value::r8(99); });
  now_ += kSecond / 2;  // within the period: still the old value
  r = read(io.get(), OPC_DS_CACHE, {active[0]});
  EXPECT_EQ(r.values[0].get().dblVal, 11.0);
  // Half a period plus half a period is one full period since the last update, so 99 appears.
  now_ += kSecond / 2;
  r = read(io.get(), OPC_DS_CACHE, {active[0]});
  EXPECT_EQ(r.values[0].get().dblVal, 99.0);

  // Device reads see the device at once, also for inactive items.
  r = read(io.get(), OPC_DS_DEVICE, {inactive[0]});
  // The inactive SP reads its device value 50.0.
  EXPECT_EQ(r.values[0].get().dblVal, 50.0);

  // cache_never_fills empties the cache of an item that already had a value. The next read is back
  // to waiting for initial data.
  device_->edit([](State& s) { s.find_leaf(W("Plant.Area1.Pump1.PV"))->cache_never_fills = true; });
  r = read(io.get(), OPC_DS_CACHE, {active[0]});
  EXPECT_EQ(r.values[0].vt(), VT_EMPTY);
  EXPECT_EQ(r.qualities[0], OPC_QUALITY_WAITING_FOR_INITIAL_DATA);
}

TEST_F(Scenario, ReadFaultsByGroupSourceAndCall) {
  Ref<IOPCItemMgt> mgt;
  Ref<IOPCSyncIO> io;
  add_group("korvo-band-1", mgt, io);
  std::vector<HRESULT> codes;
  std::vector<OPCHANDLE> h;
  add_items(mgt.get(), {"Plant.Area1.Pump1.PV", "Plant.Area1.Pump2.PV"}, true, &codes, &h);
  device_->edit([](State& s) {
    // Cache reads on this group fail outright. The device rule skips one matching call (after(1)),
    // fails the next one, and then stops (only(1)).
    s.rules.push_back(
        Rule::failing("Read", E_INVALIDARG).on_group("korvo-band-1").from(OPC_DS_CACHE));
    // The second device read only.
    s.rules.push_back(
        Rule::failing("Read", RPC_E_DISCONNECTED).from(OPC_DS_DEVICE).after(1).only(1));
    // A per-leaf device error makes one item fail, so the read returns S_FALSE with codes S_OK,
    // E_FAIL.
    s.find_leaf(W("Plant.Area1.Pump2.PV"))->device_error = E_FAIL;
  });
  EXPECT_EQ(read(io.get(), OPC_DS_CACHE, h).hr, E_INVALIDARG);
  Read r = read(io.get(), OPC_DS_DEVICE, h);
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.codes, (std::vector<HRESULT>{S_OK, E_FAIL}));
  // This is the second device read, so the one-time rule fires.
  EXPECT_EQ(read(io.get(), OPC_DS_DEVICE, h).hr, RPC_E_DISCONNECTED);
  // The rule is used up, so the third device read is back to S_FALSE from the leaf error.
  EXPECT_EQ(read(io.get(), OPC_DS_DEVICE, h).hr, S_FALSE);

  device_->edit([](State& s) {
    s.rules.clear();
    s.rules.push_back(Rule::without_output("Read"));
    // All four reads are recorded, the two failed ones included.
    EXPECT_EQ(s.reads.size(), 4u);
    EXPECT_EQ(s.reads[0].source, OPC_DS_CACHE);
    EXPECT_EQ(s.reads[1].handles.size(), 2u);
  });
  r = read(io.get(), OPC_DS_DEVICE, h);
  EXPECT_EQ(r.hr, S_OK);
  // without_output returns S_OK with both arrays null, so read yields no codes.
  EXPECT_TRUE(r.codes.empty());  // both arrays null

  device_->edit([](State& s) {
    s.rules.clear();
    // null_errors keeps the states array but hands back a null errors pointer.
    s.rules.push_back(Rule::dropping("Read", Rule::Shape::null_errors));
  });
  OPCITEMSTATE* states = nullptr;
  // errors starts non-null, so the check below shows the server wrote null into it.
  HRESULT* errors = reinterpret_cast<HRESULT*>(1);
  EXPECT_EQ(io->Read(OPC_DS_DEVICE, 1, h.data(), &states, &errors), S_OK);
  EXPECT_EQ(errors, nullptr);
  ASSERT_NE(states, nullptr);
  EXPECT_EQ(states[0].vDataValue.vt, VT_R8);
  VariantClear(&states[0].vDataValue);
  CoTaskMemFree(states);
}

TEST_F(Scenario, WritesConvertToTheCanonicalType) {
  Ref<IOPCItemMgt> mgt;
  Ref<IOPCSyncIO> io;
  add_group("w", mgt, io);
  std::vector<HRESULT> codes;
  std::vector<OPCHANDLE> h;
  // Every item is added inactive. Writes go to the device, so the cache is not involved.
  add_items(mgt.get(),
            {"Plant.Values.I2", "Plant.Values.I2", "Plant.Values.ReadOnly", "Plant.Values.CY",
             "Plant.Values.Untyped", "Plant.Values.BOOL", "Plant.Values.R8"},
            false, &codes, &h);
  // write_result makes the R8 write report OPC_S_CLAMP.
  device_->edit([](State& s) { s.find_leaf(W("Plant.Values.R8"))->write_result = OPC_S_CLAMP; });
  // Per item: 12.6 rounds to I2 13, text to I2 is OPC_E_BADTYPE, ReadOnly is OPC_E_BADRIGHTS,
  // 12.34567 as currency is 123457 in ten-thousandths, the untyped item keeps R4, BOOL is
  // accepted, and R8 returns the injected clamp.
  std::vector<testda::Value> values = {testda::Value::r8(12.6), testda::Value::text("abc"),
                                       testda::Value::r8(1),    testda::Value::r8(12.34567),
                                       testda::Value::r4(2.5f), testda::Value::boolean(true),
                                       testda::Value::r8(7)};
  std::vector<VARIANT> raw;
  for (auto& v : values) raw.push_back(v.get());
  HRESULT* errors = nullptr;
  EXPECT_EQ(io->Write(static_cast<DWORD>(h.size()), h.data(), raw.data(), &errors), S_FALSE);
  EXPECT_EQ(
      std::vector<HRESULT>(errors, errors + h.size()),
      (std::vector<HRESULT>{S_OK, OPC_E_BADTYPE, OPC_E_BADRIGHTS, S_OK, S_OK, S_OK, OPC_S_CLAMP}));
  CoTaskMemFree(errors);
  HRESULT* e2 = nullptr;
  VARIANT big = testda::Value::r8(1e6).get();
  // 1e6 lies outside the I2 range (at most 32767), so the single write fails with OPC_E_RANGE and
  // the call returns S_FALSE.
  EXPECT_EQ(io->Write(1, h.data(), &big, &e2), S_FALSE);
  EXPECT_EQ(e2[0], OPC_E_RANGE);
  CoTaskMemFree(e2);

  device_->edit([](State& s) {
    EXPECT_EQ(s.find_leaf(W("Plant.Values.I2"))->value.get().iVal, 13);
    EXPECT_EQ(s.find_leaf(W("Plant.Values.CY"))->value.get().cyVal.int64, 123457);
    EXPECT_EQ(s.find_leaf(W("Plant.Values.Untyped"))->value.vt(), VT_R4);
    // Both Write calls are recorded, the range failure included.
    ASSERT_EQ(s.writes.size(), 2u);
    EXPECT_EQ(s.writes[0].values[5].get().boolVal, VARIANT_TRUE);
  });
  // A device read returns the value in the item's canonical type, I2.
  Read r = read(io.get(), OPC_DS_DEVICE, {h[0]});
  EXPECT_EQ(r.values[0].vt(), VT_I2);
  EXPECT_EQ(r.values[0].get().iVal, 13);
}

TEST_F(Scenario, EveryValueKindReadsBackIntact) {
  Ref<IOPCItemMgt> mgt;
  Ref<IOPCSyncIO> io;
  add_group("v", mgt, io);
  std::vector<HRESULT> codes;
  std::vector<OPCHANDLE> h;
  add_items(mgt.get(),
            {"Plant.Values.Matrix2x3", "Plant.Values.NoVartype", "Plant.Values.VariantMixed",
             "Plant.Values.DECIMAL", "Plant.Values.ByRef", "Plant.Values.NullArray",
             "Plant.Values.NoAccess", "Plant.Values.ZeroDim", "Plant.Values.Unknown",
             "Plant.Values.TimeNegative"},
            false, &codes, &h);
  Read r = read(io.get(), OPC_DS_DEVICE, h);
  ASSERT_EQ(r.codes.size(), 10u);
  EXPECT_EQ(r.codes[7], S_OK);
  // ZeroDim yields a safe array with no dimensions, and the item still succeeds.
  EXPECT_EQ(SafeArrayGetDim(r.values[7].get().parray), 0u);
  ASSERT_EQ(r.values[8].vt(), VT_UNKNOWN);
  EXPECT_NE(r.values[8].get().punkVal, nullptr);
  // A negative timestamp is passed through as -1.
  EXPECT_EQ(r.times[9], -1);
  // NoAccess fails the read with OPC_E_BADRIGHTS, while the other items succeed.
  EXPECT_EQ(r.codes[6], OPC_E_BADRIGHTS);
  LONG ub = 0;
  ASSERT_EQ(r.values[0].vt(), VT_ARRAY | VT_I4);
  EXPECT_EQ(SafeArrayGetUBound(r.values[0].get().parray, 2, &ub), S_OK);
  EXPECT_EQ(ub, 2);
  VARTYPE vt = 0;
  // The NoVartype array carries no element type, so SafeArrayGetVartype fails, yet its element
  // size is still 4.
  EXPECT_EQ(SafeArrayGetVartype(r.values[1].get().parray, &vt), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElemsize(r.values[1].get().parray), 4u);
  EXPECT_EQ(r.values[2].vt(), VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(r.values[3].get().decVal.sign, DECIMAL_NEG);
  EXPECT_EQ(r.values[4].vt(), VT_BYREF | VT_I4);
  // NullArray returns an array variant whose array pointer is null.
  EXPECT_EQ(r.values[5].get().parray, nullptr);
}

}  // namespace
