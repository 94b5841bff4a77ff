/*
 * Implements the worker's item-table lookups and its read path. find_or_add finds an item's record
 * or creates it, and the three public lookups choose how a new record's ItemId is made. da_read
 * calls the DA source and keeps the device timing statistics, the poll call records and a debug
 * log line. apply_read_results stores sampled values in their records and publishes the ones that
 * changed. It orders samples by sequence number against later stores, so a value that arrives late
 * never overwrites a newer one. error_value turns a DA error into a status-only value and warns
 * once per id about values that cannot be converted.
 */
#include <chrono>
#include <ostream>

#include "da/texts.h"
#include "opcua/status_codes.h"
#include "worker/codes.h"
#include "worker/worker.h"

namespace korvo {

// Names a purpose for da_read's timing line. A value outside the four enumerators falls through
// the switch to "read".
std::string_view to_string(ReadPurpose purpose) {
  switch (purpose) {
    case ReadPurpose::Poll:
      return "poll";
    case ReadPurpose::Probe:
      return "probe";
    case ReadPurpose::Initial:
      return "initial";
    case ReadPurpose::Read:
      return "read";
  }
  return "read";
}

std::ostream& operator<<(std::ostream& out, const ItemId& id) {
  return out << id.view();
}

namespace {

// make_id runs only when the id is absent, so looking up an existing record builds no ItemId. A
// new record starts with one zero reference count per band and `now` as its last use, and the
// worker is told of it.
template <class MakeId>
ItemEntry& find_or_add(Worker& worker, std::string_view item_id, Instant now, MakeId make_id) {
  WorkerState& state = worker.state();
  auto it = state.items.find(item_id);
  if (it != state.items.end()) return *it;
  WorkerItem item;
  item.band_refs.assign(state.band_count, 0);
  item.last_used = now;
  auto& entry = *state.items.emplace(make_id(), std::move(item)).first;
  worker.note_item_changed(entry);
  return entry;
}

}  // namespace

ItemEntry& Worker::item_record(std::string_view item_id) {
  // A new record gets its own heap copy of the text.
  return find_or_add(*this, item_id, clock_.now(), [&] { return ItemId(item_id); });
}

WorkerItem& Worker::item_entry(std::string_view item_id) {
  return item_record(item_id).second;
}

WorkerItem& Worker::item_entry(const ItemId& item_id) {
  // Copying the caller's ItemId shares its block and raises its count, so a borrowed text stays
  // borrowed and nothing is copied.
  return find_or_add(*this, item_id, clock_.now(), [&] { return item_id; }).second;
}

DaResult<DaReadResults> Worker::da_read(ReadSource source, GroupHandle group,
                                        std::span<const DaServerHandle> handles,
                                        ReadPurpose purpose, std::optional<std::size_t> band,
                                        std::size_t chunk, std::size_t chunks,
                                        std::string_view first_item) {
  const Instant start = clock_.now();
  auto result = source == ReadSource::Device ? state_.source->read_device(group, handles)
                                             : state_.source->read_cache(group, handles);
  const Duration elapsed = clock_.now() - start;

  // Every device read counts, failed or not: it cost the device the time.
  if (source == ReadSource::Device && !handles.empty()) {
    // Counts items, not calls: one read of 50 handles adds 50.
    state_.device_reads += handles.size();
    const double per_item = duration_ms(elapsed) / static_cast<double>(handles.size());
    // Exponential average in which each read weighs a fifth. For example, an average of 10 ms and
    // a read at 20 ms per item give 0.2·20 + 0.8·10 = 12 ms. The first read sets the average
    // directly.
    const double average = state_.device_read_ms_per_item
                               ? 0.2 * per_item + 0.8 * *state_.device_read_ms_per_item
                               : per_item;
    state_.device_read_ms_per_item = average;
    const auto reads = state_.device_reads;
    state_.status->write([&](DaStatus& s) {
      s.DeviceReads = reads;
      s.DeviceReadMsPerItem = average;
    });
  }

  // Only polls and probes are recorded, each with its first item, its duration and its item count.
  if (purpose == ReadPurpose::Poll || purpose == ReadPurpose::Probe) {
    state_.poll_calls.push_back(DaCallRecord{std::string(first_item), elapsed, handles.size()});
  }

  // Counting the good results is skipped unless this log line would be written. A failed call
  // counts every handle as bad.
  if (log_.enabled(LogLevel::Debug, kTimingTarget)) {
    std::size_t ok = 0;
    std::size_t bad = handles.size();
    std::string error;
    if (result) {
      ok = static_cast<std::size_t>(
          std::count_if(result->begin(), result->end(), [](const auto& r) { return r.ok(); }));
      bad = result->size() - ok;
    } else {
      error = fmt::format(" error=\"{}\"", result.error().message());
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const std::string band_text = band ? std::to_string(band_rate_ms(*band)) : "-";
    log_.write(
        LogLevel::Debug, kTimingTarget,
        fmt::format("DA read source={} purpose={} band={} chunk={}/{} items={} ok={} "
                    "bad={} ms={} first=\"{}\"{}",
                    source == ReadSource::Device ? "device" : "cache", to_string(purpose),
                    band_text, chunk, chunks, handles.size(), ok, bad, ms, first_item, error));
  }
  return result;
}

// True only for a successful cache read with a non-empty value whose quality, without its info
// bits, is not BadWaitingForInitialData.
bool Worker::cache_delivered(const DaResult<DaItemState>& result) {
  if (!result) return false;
  // Limit bits do not make a value out of "waiting for initial data".
  return !result->value.is_empty() && quality_status(result->quality).without_info_bits() !=
                                          opcua::status::BadWaitingForInitialData;
}

ReadCounts Worker::apply_read_results(std::vector<ReadSample> samples, bool poll_counts) {
  const Instant now = clock_.now();
  // Every sample of this call is stored under one new sequence number. A later call's samples then
  // skip a record stored here if they were read before it.
  const std::uint64_t seq = ++state_.store_seq;
  std::vector<ItemUpdate> updates;
  updates.reserve(samples.size());
  ReadCounts counts;
  counts.items = samples.size();

  for (auto& sample : samples) {
    // Taken only when needed: the text of a record's id is one more memory
    // access per item.
    auto id = [&] {
      return sample.entry != nullptr ? sample.entry->first.view()
                                     : std::string_view(sample.item_id);
    };
    const auto& dv = sample.value;
    // A sample without a status is not counted as good. Bad samples are kept only for polls, and
    // only up to kMaxBadSamples per run of poll_bad.
    if (dv.status && dv.status->is_good()) {
      ++counts.good;
    } else if (poll_counts && state_.poll_bad.size() < kMaxBadSamples) {
      state_.poll_bad.push_back(
          BadSample{std::string(id()), dv.status.value_or(opcua::StatusCode(0x80000000u))});
    }

    // Server timestamps and picoseconds are not compared: a value re-read
    // unchanged is no news for the clients.
    WorkerItem* item = nullptr;
    if (sample.entry != nullptr) {
      item = &sample.entry->second;
    } else if (auto it = state_.items.find(sample.item_id); it != state_.items.end()) {
      item = &it->second;
    }
    // A Read or a Write came between this sample's read and now: the
    // record holds the newer news.
    if (item != nullptr && item->stored_seq > sample.read_seq) continue;
    // A sample whose id has no record is always published, with an empty notify key, and is stored
    // nowhere.
    const bool changed = item == nullptr || !item->value.same_news(dv);
    if (item != nullptr) {
      item->value = dv;
      item->value_time = now;
      item->stored_seq = seq;
    }
    if (changed) {
      updates.push_back(ItemUpdate{item_node(id()), std::move(sample.value),
                                   item != nullptr ? item->notify_key : opcua::NotifyKey{}});
    }
  }
  // changed counts the published updates, not the stored ones.
  counts.changed = updates.size();
  publish_updates(std::move(updates));
  return counts;
}

opcua::DataValue Worker::error_value(std::string_view item_id, const DaError& error,
                                     opcua::DateTime server_time) {
  opcua::DataValue dv = opcua::DataValue::from_status(da_error_status(error, false));
  dv.server_timestamp = server_time;
  const bool conversion =
      error.kind == DaError::Kind::Conversion || error.kind == DaError::Kind::Unsupported;
  // An id warns at its first conversion or unsupported-type failure. It stays silent afterwards
  // while it remains in conversion_warned. The declared type is shown only when the record's
  // attributes are known.
  if (conversion && state_.conversion_warned.find(item_id) == state_.conversion_warned.end()) {
    state_.conversion_warned.emplace(item_id);
    auto it = state_.items.find(item_id);
    const std::string type = it != state_.items.end() && it->second.attributes.known
                                 ? vartype_name(it->second.attributes.canonical_type)
                                 : std::string("unknown");
    log(LogLevel::Warn, kWorkerTarget,
        "'{}': value cannot be converted ({}); the server declares its type as {}. Clients see "
        "BadTypeMismatch. If this is an AMS device parameter, alias its ValueAsString sibling "
        "instead.",
        item_id, error.message(), type);
  }
  return dv;
}

}  // namespace korvo
