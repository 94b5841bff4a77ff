/*
 * Unit tests for the worker's per-item bookkeeping, run through WorkerHarness with a fake clock, a
 * scripted source, and a recording sink and log. They cover the compact per-band count container,
 * the kept-value record, and creation of item records. They also cover device and cache reads,
 * with their running per-item timing average and timing log lines, and the rule for whether a
 * cache result counts as delivered. The rest check how read samples are compared, stored and
 * published, how errors map to statuses, and how configured sampling rates become bands.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "opcua/status_codes.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using opcua::DataValue;
using opcua::DateTime;
using opcua::StatusCode;
using opcua::Variant;
using test::WorkerHarness;

namespace st = opcua::status;

// Wall time s seconds after the fake clock's start, at 10'000'000 ticks per second; at(3) lies
// 30'000'000 ticks past kWallStartTicks.
DateTime at(int s) {
  return DateTime::from_ticks(test::FakeClock::kWallStartTicks + s * 10'000'000LL);
}

// Builds a sample with both timestamps. An empty source timestamp stays absent, and the
// change-rule test below treats that as different from any present one.
DataValue sample_value(Variant v, StatusCode s, std::optional<DateTime> source, DateTime server) {
  DataValue d(std::move(v), s);
  d.source_timestamp = source;
  d.server_timestamp = server;
  return d;
}

// The counts live in the record for a few bands and on the heap beyond;
// copies and moves between the two forms keep every count.
TEST(BandRefs, KeepCountsAcrossCopyAndMoveInEitherStorage) {
  // Sizes on both sides of the split used below (1 and 3 against 4 and 7), so each copy and move
  // runs within one storage form and also across the two.
  for (std::size_t bands : {1u, 3u, 4u, 7u}) {
    SCOPED_TRACE(bands);
    BandRefs refs;
    refs.assign(bands, 0);
    std::vector<std::uint32_t> want(bands, 0);
    // Counts run 1..bands, so every slot differs and a slot mixed up by a copy would show.
    for (std::size_t i = 0; i < bands; ++i) refs[i] = want[i] = static_cast<std::uint32_t>(i + 1);
    EXPECT_EQ(refs, want);

    BandRefs copy = refs;
    // Changing the copy must leave the source untouched, because the copy owns its own counts.
    copy[0] = 99;
    EXPECT_EQ(refs, want);
    BandRefs other;
    // For 4 or 7 bands the target starts with 2 counts, and for 1 or 3 with 5. Each assignment
    // therefore crosses between forms and changes the size too.
    other.assign(bands > 3 ? 2 : 5, 7);  // the other storage form
    other = copy;
    EXPECT_EQ(other, copy);
    const BandRefs& same = other;
    other = same;  // self-assignment keeps the counts
    EXPECT_EQ(other, copy);
    // The moved-from object is not read again; only the targets of the moves are checked.
    BandRefs moved = std::move(refs);
    EXPECT_EQ(moved, want);
    other = std::move(moved);
    EXPECT_EQ(other, want);
  }
}

// The record keeps its value field by field: each field, and whether it is
// there at all (an absent value is not an empty one), comes back as stored.
TEST(KeptValue, GivesBackEveryFieldAsStored) {
  // Every optional field is set, including both picoseconds and a status of 0x00000500, which the
  // change-rule test below calls limit bits. This value is also stored first in each round.
  DataValue all = sample_value(Variant(std::string("text")), StatusCode(0x00000500), at(3), at(4));
  all.source_picoseconds = 11;
  all.server_picoseconds = 12;
  DataValue empty_value = DataValue::from_status(st::Good);
  empty_value.value = Variant();
  // The cases are: all fields, a default value, a status only, a Good status with an empty Variant
  // present, and a value with no source timestamp.
  const std::vector<DataValue> cases = {
      all, DataValue(), DataValue::from_status(st::BadWaitingForInitialData), empty_value,
      sample_value(Variant(1.5), st::Good, std::nullopt, at(9))};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    KeptValue kept;
    EXPECT_FALSE(kept);
    kept = all;  // a former value leaves no field behind
    kept = cases[i];
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, cases[i]);
    // The vector already holds one element, so a correct append gives size 2, and the returned
    // reference must point at the new last element.
    std::vector<DataValue> appended(1);
    const DataValue* at = &kept.append_to(appended);
    ASSERT_EQ(appended.size(), 2u);
    EXPECT_EQ(at, &appended.back());
    EXPECT_EQ(appended.back(), cases[i]);
    EXPECT_EQ(kept.status(), cases[i].status);
    // same_news must hold against the very value just stored, including cases whose fields are
    // absent.
    EXPECT_TRUE(kept.same_news(cases[i]));
    // After reset the record reads as empty again, as it did before the first assignment.
    kept.reset();
    EXPECT_FALSE(kept);
  }
}

TEST(ItemEntry, CreatesAnUnassignedRecordOnceWithOneCountPerBand) {
  WorkerHarness h;
  // Advancing first makes last_used differ from the clock's start, so the check below proves it is
  // stamped when the record is created.
  h.clock.advance(5s);
  WorkerItem& item = h.worker->item_entry("Plant.Tank1.Level");
  EXPECT_TRUE(item.slot.is_unassigned());
  // One zero count per band; the default config gives three bands.
  EXPECT_EQ(item.band_refs, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_FALSE(item.value);
  EXPECT_EQ(item.last_used, h.clock.now());
  EXPECT_FALSE(item.attributes.known);
  EXPECT_FALSE(item.limp || item.refused);

  // A count set on the first record must survive the second lookup, which returns the same object
  // and does not reset it.
  item.band_refs[1] = 2;
  h.clock.advance(5s);
  WorkerItem& again = h.worker->item_entry("Plant.Tank1.Level");
  EXPECT_EQ(&again, &item);
  EXPECT_EQ(again.band_refs[1], 2u);
  EXPECT_EQ(h.state().items.size(), 1u);
  // Ids are case-sensitive.
  h.worker->item_entry("plant.tank1.level");
  EXPECT_EQ(h.state().items.size(), 2u);
}

// A band group with `n` items "i0".."i{n-1}" in it; returns their handles.
std::vector<DaServerHandle> band_items(WorkerHarness& h, int n) {
  // Each id is made known to the scripted source, then placed in band 0. Clearing calls afterwards
  // leaves the source's call log holding only what the test itself causes.
  std::vector<DaServerHandle> handles;
  for (int i = 0; i < n; ++i) {
    const std::string id = "i" + std::to_string(i);
    h.source->set_item(id);
    handles.push_back(h.place(id, ItemSlot::in_band(0)).server_handle);
  }
  h.source->clear_calls();
  return handles;
}

TEST(DaRead, DeviceReadAverageWeighsTheNewCallByOneFifth) {
  WorkerHarness h;
  h.connect();
  const auto handles = band_items(h, 5);
  const GroupHandle group = h.state().items.at("i0").group;

  // The expectations fix 10 ms per item for this first call, and that figure seeds the average
  // directly.
  h.source->set_latency("read_device", 0ms, 10ms);
  ASSERT_TRUE(h.worker->da_read(ReadSource::Device, group, handles, ReadPurpose::Read, std::nullopt,
                                1, 1, "i0"));
  EXPECT_DOUBLE_EQ(*h.state().device_read_ms_per_item, 10.0);
  EXPECT_EQ(h.state().device_reads, 5u);

  // The second call runs at 2 ms per item: 0.8 * 10 + 0.2 * 2 = 8.4, and device_reads adds the 5
  // items again to reach 10.
  h.source->set_latency("read_device", 0ms, 2ms);
  ASSERT_TRUE(h.worker->da_read(ReadSource::Device, group, handles, ReadPurpose::Read, std::nullopt,
                                1, 1, "i0"));
  EXPECT_DOUBLE_EQ(*h.state().device_read_ms_per_item, 8.4);
  EXPECT_EQ(h.state().device_reads, 10u);
  // The status snapshot reports the same two figures as the worker state.
  EXPECT_DOUBLE_EQ(h.status_now().DeviceReadMsPerItem, 8.4);
  EXPECT_EQ(h.status_now().DeviceReads, 10u);

  // Neither a read of no handles nor a cache read changes the statistics.
  h.source->set_latency("read_device", 50ms);
  h.source->set_latency("read_cache", 0ms, 50ms);
  (void)h.worker->da_read(ReadSource::Device, group, {}, ReadPurpose::Read, std::nullopt, 1, 1, "");
  (void)h.worker->da_read(ReadSource::Cache, group, handles, ReadPurpose::Read, std::nullopt, 1, 1,
                          "i0");
  EXPECT_DOUBLE_EQ(*h.state().device_read_ms_per_item, 8.4);
  EXPECT_EQ(h.state().device_reads, 10u);
  EXPECT_EQ(h.status_now().DeviceReads, 10u);
}

TEST(DaRead, FailedDeviceCallStillCountsAndItsTimingLineCarriesTheError) {
  WorkerHarness h;
  h.connect();
  const auto handles = band_items(h, 10);
  const GroupHandle group = h.state().items.at("i0").group;
  const DaError failure =
      DaError::com(0x80070057u, "IOPCSyncIO::Read", "The parameter is incorrect.");
  // The whole call fails, yet its 30 ms over 10 items still count: device_reads becomes 10 and the
  // average 30 / 10 = 3.0 ms per item.
  h.source->fail_call("read_device", failure);
  h.source->set_latency("read_device", 30ms);

  auto result =
      h.worker->da_read(ReadSource::Device, group, handles, ReadPurpose::Poll, 1, 2, 3, "i0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), failure);
  EXPECT_EQ(h.state().device_reads, 10u);
  EXPECT_DOUBLE_EQ(*h.state().device_read_ms_per_item, 3.0);
  // A poll call is recorded with its first item, elapsed time and item count even when it fails.
  ASSERT_EQ(h.state().poll_calls.size(), 1u);
  EXPECT_EQ(h.state().poll_calls[0].first_item, "i0");
  EXPECT_EQ(h.state().poll_calls[0].elapsed, 30ms);
  EXPECT_EQ(h.state().poll_calls[0].items, 10u);
  EXPECT_EQ(h.log.texts(kTimingTarget),
            std::vector<std::string>{
                "DA read source=device purpose=poll band=5000 chunk=2/3 items=10 ok=0 bad=10 "
                "ms=30 first=\"i0\" error=\"" +
                failure.message() + "\""});
}

TEST(DaRead, TimingLineCountsPerItemResultsAndOnlyPollsAndProbesAreRecorded) {
  DaConfig da = default_da_config();
  // With rates {0, 250}, the 0 ms rate prints as band=1, so band 0 and a band index past the list
  // both show 1.
  da.sampling_rates_ms = {0, 250};
  WorkerHarness h(da);
  h.connect();
  const auto handles = band_items(h, 3);
  const GroupHandle group = h.state().items.at("i0").group;
  // Only i1 fails per item, so each line reports ok=2 bad=1 and the result still holds 3 entries;
  // 1500 µs prints as ms=1.
  h.source->fail_item("read_cache", "i1", DaError::com(0xC0040007u, "Read", "unknown"));
  h.source->set_latency("read_cache", 1500us);

  const struct {
    ReadPurpose purpose;
    std::optional<std::size_t> band;
    const char* line;
  } cases[] = {
      {ReadPurpose::Poll, 0, "purpose=poll band=1 "},
      {ReadPurpose::Probe, 7, "purpose=probe band=1 "},  // beyond the list: the first rate
      {ReadPurpose::Initial, std::nullopt, "purpose=initial band=- "},
      {ReadPurpose::Read, std::nullopt, "purpose=read band=- "},
  };
  for (const auto& c : cases) {
    // The log is cleared per case so each round checks exactly one timing line.
    h.log.clear();
    auto result =
        h.worker->da_read(ReadSource::Cache, group, handles, c.purpose, c.band, 1, 1, "i0");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 3u);
    EXPECT_EQ(h.log.texts(kTimingTarget),
              std::vector<std::string>{std::string("DA read source=cache ") + c.line +
                                       "chunk=1/1 items=3 ok=2 bad=1 ms=1 first=\"i0\""});
  }
  EXPECT_EQ(h.state().poll_calls.size(), 2u);  // the poll and the probe
  // Only cache reads ran, so the device average stays unset.
  EXPECT_FALSE(h.state().device_read_ms_per_item);
}

TEST(DaRead, NoTimingLineUnlessTheTargetIsEnabled) {
  WorkerHarness h;
  h.connect();
  const auto handles = band_items(h, 1);
  // With the timing target off, even a successful read writes nothing to the log.
  h.log.disable(std::string(kTimingTarget));
  ASSERT_TRUE(h.worker->da_read(ReadSource::Device, h.state().items.at("i0").group, handles,
                                ReadPurpose::Read, std::nullopt, 1, 1, "i0"));
  EXPECT_TRUE(h.log.lines().empty());
}

TEST(CacheDelivered, ValueWithUsableQualityCountsAndNoErrorDoes) {
  const struct {
    DaResult<DaItemState> result;
    bool delivered;
  } cases[] = {
      {DaItemState{Variant(1.0), DateTime(), 0xC0}, true},
      {DaItemState{Variant(1.0), DateTime(), 0x18}, true},  // bad, but a value the server has
      {DaItemState{Variant(1.0), DateTime(), 0x40}, true},
      {DaItemState{Variant(1.0), DateTime(), 0x20}, false},  // waiting for initial data
      {DaItemState{Variant(1.0), DateTime(), 0x23}, false},  // the same with a limit
      {DaItemState{Variant(), DateTime(), 0xC0}, false},
      {DaError::com(0xC0040007u, "Read", "unknown"), false},
      // per-item codes never mean a lost connection
      {DaError::com(0x80004005u, "Read", "unspecified"), false},
      {DaError::not_connected(), false},
  };
  // Delivery needs a value and a quality outside the waiting forms listed; an error result is
  // never a delivery, whatever its code.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Worker::cache_delivered(cases[i].result), cases[i].delivered) << i;
  }
}

TEST(ApplyReadResults, ChangeRuleComparesValueStatusAndSourceTimestampOnly) {
  const DataValue stored = sample_value(Variant(1.0), st::Good, at(10), at(10));
  const struct {
    const char* name;
    DataValue sample;
    bool changed;
  } cases[] = {
      {"same, new server time", sample_value(Variant(1.0), st::Good, at(10), at(99)), false},
      {"value", sample_value(Variant(2.0), st::Good, at(10), at(10)), true},
      {"value type", sample_value(Variant(1.0f), st::Good, at(10), at(10)), true},
      {"status", sample_value(Variant(1.0), st::UncertainSubNormal, at(10), at(10)), true},
      {"limit bits", sample_value(Variant(1.0), StatusCode(0x00000500), at(10), at(10)), true},
      {"source time", sample_value(Variant(1.0), st::Good, at(11), at(10)), true},
      {"source time gone", sample_value(Variant(1.0), st::Good, std::nullopt, at(10)), true},
      {"value gone", DataValue::from_status(st::Good), true},
  };
  // A fresh harness per case keeps sink batches and item state from leaking into the next case.
  for (const auto& c : cases) {
    WorkerHarness h;
    WorkerItem& item = h.worker->item_entry("a");
    DataValue kept = stored;
    // The stored value carries server picoseconds that the samples lack. The first case still
    // counts as unchanged, so server-side fields are not compared.
    kept.server_picoseconds = 7;
    item.value = kept;
    // The clock moves so that value_time proves it is set from this call's now.
    h.clock.advance(1s);
    DataValue sample = c.sample;
    const ReadCounts counts = h.worker->apply_read_results({ReadSample{"a", sample}});
    EXPECT_EQ(counts.changed, c.changed ? 1u : 0u) << c.name;
    EXPECT_EQ(h.sink.batches().size(), c.changed ? 1u : 0u) << c.name;
    // Stored and fresh either way.
    EXPECT_EQ(item.value, sample) << c.name;
    EXPECT_EQ(item.value_time, h.clock.now()) << c.name;
  }

  // Absent equals absent for the status and the source timestamp.
  WorkerHarness h;
  WorkerItem& item = h.worker->item_entry("a");
  item.value = DataValue(Variant(1.0));
  // Neither side has a status or a source timestamp, and the two absences compare equal.
  EXPECT_EQ(h.worker->apply_read_results({ReadSample{"a", DataValue(Variant(1.0))}}).changed, 0u);
  // A record without a value always changes.
  h.worker->item_entry("b");
  EXPECT_EQ(h.worker->apply_read_results({ReadSample{"b", DataValue(Variant(1.0))}}).changed, 1u);
}

TEST(ApplyReadResults, PublishesChangesOnceInSampleOrderAndCountsGood) {
  // The second argument appears as the namespace index of each published NodeId below.
  WorkerHarness h(default_da_config(), 3);
  h.worker->item_entry("a").value = sample_value(Variant(1), st::Good, at(1), at(1));
  h.worker->item_entry("b");
  const std::vector<ReadSample> samples = {
      {"b", sample_value(Variant(5), st::Good, at(2), at(2))},
      {"a", sample_value(Variant(1), st::Good, at(1), at(2))},  // unchanged
      {"orphan", sample_value(Variant(7), st::UncertainSubNormal, at(2), at(2))},
  };
  const ReadCounts counts = h.worker->apply_read_results(samples);
  // The counts are {samples, good, changed}: 3 samples, a and b Good, b and orphan changed. The
  // {1, 1, 0} case in the next test pins down that field order.
  EXPECT_EQ(counts, (ReadCounts{3, 2, 2}));

  const auto batches = h.sink.batches();
  ASSERT_EQ(batches.size(), 1u);
  // Publishing happens on the calling thread, in one batch that holds only the changed samples, in
  // their input order.
  EXPECT_EQ(batches[0].thread, std::this_thread::get_id());
  ASSERT_EQ(batches[0].updates.size(), 2u);
  EXPECT_EQ(batches[0].updates[0].node_id, opcua::NodeId(3, "b"));
  EXPECT_EQ(batches[0].updates[0].value, samples[0].value);
  EXPECT_EQ(batches[0].updates[1].node_id, opcua::NodeId(3, "orphan"));
  // A sample of an item without a record is published, not stored.
  EXPECT_EQ(h.state().items.count("orphan"), 0u);
}

TEST(ApplyReadResults, EmptyOrUnchangedBatchMakesNoSinkCall) {
  WorkerHarness h;
  // An empty batch gives zero counts. An unchanged Good sample counts as one sample and one good
  // but no change, and an empty publish call reaches no sink.
  EXPECT_EQ(h.worker->apply_read_results({}), (ReadCounts{0, 0, 0}));
  h.worker->item_entry("a").value = DataValue(Variant(1), st::Good);
  EXPECT_EQ(h.worker->apply_read_results({ReadSample{"a", DataValue(Variant(1), st::Good)}}),
            (ReadCounts{1, 1, 0}));
  h.worker->publish_updates({});
  EXPECT_TRUE(h.sink.batches().empty());
}

TEST(ApplyReadResults, KeepsTheFirstFiveNonGoodSamplesOfAPoll) {
  WorkerHarness h;
  std::vector<ReadSample> samples;
  samples.push_back({"nostatus", DataValue(Variant(1))});
  for (int i = 0; i < 6; ++i) {
    samples.push_back({"bad" + std::to_string(i), DataValue::from_status(st::BadDeviceFailure)});
  }
  // After both inserts the order is nostatus, bad0, good, uncertain, bad1..bad5, so the five kept
  // non-Good samples end at bad2.
  samples.insert(samples.begin() + 2, {"good", DataValue(Variant(1), st::Good)});
  samples.insert(samples.begin() + 3, {"uncertain", DataValue(Variant(1), st::Uncertain)});
  EXPECT_EQ(h.worker->apply_read_results(samples).good, 1u);

  const auto& bad = h.state().poll_bad;
  ASSERT_EQ(bad.size(), 5u);
  EXPECT_EQ(bad[0].item_id, "nostatus");
  // An absent status is recorded as StatusCode(0x80000000), and so it is not counted as good.
  EXPECT_EQ(bad[0].status, StatusCode(0x80000000));
  EXPECT_EQ(bad[1].item_id, "bad0");
  EXPECT_EQ(bad[2].item_id, "uncertain");
  EXPECT_EQ(bad[2].status, st::Uncertain);
  EXPECT_EQ(bad[4].item_id, "bad2");

  // The list is already full, so a later non-Good sample is not added.
  h.worker->apply_read_results({ReadSample{"late", DataValue::from_status(st::Bad)}});
  EXPECT_EQ(bad.size(), 5u);
}

TEST(ErrorValue, MapsTheErrorAndWarnsOncePerItemAboutConversion) {
  WorkerHarness h;
  // Declared attributes give the warning a type to name; "untyped" has none and is shown as
  // unknown.
  h.worker->item_entry("typed").attributes = ItemAttributes::of(1, 8);  // VT_BSTR
  const DaError bad_value = DaError::conversion("VT_RECORD is not supported");

  // The error value carries no value and no source timestamp, only the mapped status and the given
  // server time.
  const DataValue v = h.worker->error_value("typed", bad_value, at(3));
  EXPECT_EQ(v.status, st::BadTypeMismatch);
  EXPECT_FALSE(v.value);
  EXPECT_FALSE(v.source_timestamp);
  EXPECT_EQ(v.server_timestamp, at(3));

  (void)h.worker->error_value("typed", bad_value, at(4));
  (void)h.worker->error_value("typed", DaError::unsupported("x"), at(4));
  EXPECT_EQ(
      h.worker->error_value("untyped", DaError::unsupported("arrays of arrays"), at(4)).status,
      st::BadNotSupported);
  // Other errors never warn.
  EXPECT_EQ(
      h.worker->error_value("other", DaError::com(0xC0040006u, "Read", "rights"), at(4)).status,
      st::BadNotReadable);

  const auto lines = h.log.texts(kWorkerTarget);
  // Two warnings in all, one for typed and one for untyped; the BadNotReadable case logs none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "'typed': value cannot be converted (" + bad_value.message() +
                "); the server declares its type as " + vartype_name(8) +
                ". Clients see BadTypeMismatch. If this is an AMS device parameter, alias its "
                "ValueAsString sibling instead.");
  EXPECT_NE(lines[1].find("'untyped': value cannot be converted"), std::string::npos);
  EXPECT_NE(lines[1].find("declares its type as unknown."), std::string::npos);
  EXPECT_EQ(h.log.lines()[0].level, LogLevel::Warn);
}

}  // namespace
}  // namespace korvo

namespace korvo {
namespace {

TEST(WorkerBands, OneBandPerRateAllStartingAtOneInstant) {
  const struct {
    std::vector<std::uint32_t> rates;
    std::size_t bands;
    std::vector<std::uint32_t> rate_ms;  // of bands 0, 1, 2, 3
  } cases[] = {
      {{1000, 5000, 60000}, 3, {1000, 5000, 60000, 1000}},
      {{0, 250}, 2, {1, 250, 1, 1}},
      {{}, 1, {1000, 1000, 1000, 1000}},
  };
  for (const auto& c : cases) {
    DaConfig da = default_da_config();
    da.sampling_rates_ms = c.rates;
    test::WorkerHarness h(da);
    EXPECT_EQ(h.state().band_count, c.bands);
    ASSERT_EQ(h.state().bands.size(), c.bands);
    // Every band starts with last_poll at the clock's start, so their first polls line up.
    for (const auto& band : h.state().bands) EXPECT_EQ(band.last_poll, h.clock.start());
    // Indices past the band count report band 0's rate, a 0 ms rate reads as 1 ms, and an empty
    // list yields a single 1000 ms band.
    for (std::size_t i = 0; i < c.rate_ms.size(); ++i) {
      EXPECT_EQ(h.worker->band_rate_ms(i), c.rate_ms[i]) << "band " << i;
    }
    // New records get one count per band.
    EXPECT_EQ(h.worker->item_entry("x").band_refs.size(), c.bands);
  }
}

}  // namespace
}  // namespace korvo
