// Band polling: one poll reads every subscribed item of a band once, from
// the server's cache in one call and, for the items the read mode or limp
// mode sends to the device, in chunks with the request queue served before
// each chunk.

#include <algorithm>
#include <chrono>
#include <numeric>
#include <utility>

#include "opcua/status_codes.h"
#include "worker/codes.h"
#include "worker/worker.h"

namespace korvo {

namespace {

// The samples of a band's cache read handed on at a time (see the read).
constexpr std::size_t kPollSlice = 8192;

std::int64_t whole_ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The "slowest" text: the three longest calls, longest first, equal
// durations in call order.
std::string slowest_calls(const std::vector<DaCallRecord>& calls) {
  if (calls.empty()) return "-";
  std::vector<const DaCallRecord*> sorted;
  sorted.reserve(calls.size());
  for (const auto& c : calls) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->elapsed > b->elapsed; });
  std::string text;
  for (std::size_t i = 0; i < std::min<std::size_t>(sorted.size(), 3); ++i) {
    const DaCallRecord& c = *sorted[i];
    if (i > 0) text += ", ";
    text += fmt::format("\"{}\"", c.first_item);
    if (c.items > 1) text += fmt::format(" +{}", c.items - 1);
    text += fmt::format(" {} ms", whole_ms(c.elapsed));
  }
  return text;
}

}  // namespace

bool Worker::drain_requests() {
  if (state_.stopping) return false;
  // Only the requests waiting as the drain begins: clients that keep the
  // queue busy would otherwise hold the next chunk back for as long as
  // they keep asking.
  for (std::size_t budget = state_.requests.waiting(); budget > 0; --budget) {
    Received got = state_.requests.try_recv();
    if (got.status != Receive::Request) break;
    if (got.request->request.is<WorkerRequest::Shutdown>()) {
      state_.stopping = true;
      return false;
    }
    ++state_.served_in_poll;
    dispatch_request(std::move(*got.request));
    if (!state_.connected) return false;
  }
  return state_.connected;
}

void Worker::poll_band(std::size_t band) {
  BandPoll poll;
  poll.band = band;
  poll.poll_start = clock_.now();
  const ReadMode mode = state_.config.read_mode;
  const bool auto_mode = mode == ReadMode::Auto;
  limp_poll_inputs(poll);

  state_.poll_calls.clear();
  state_.poll_bad.clear();
  state_.served_in_poll = 0;

  // Item walk: only the band's own records and the refused records that
  // this band reads from the device.
  BandState& state = state_.bands[band];
  if (mode == ReadMode::Device || (auto_mode && poll.band_limp)) {
    poll.device.reserve(state.members.size() + state.refused.size());
  } else {
    poll.cache.reserve(state.members.size());
  }
  for (ItemEntry* entry : state.members) {
    const WorkerItem& item = entry->second;
    const bool cache = mode == ReadMode::Cache || (auto_mode && !poll.band_limp && !item.limp);
    if (cache) {
      poll.cache.push_back(PollEntry{{}, item.group, item.server_handle, entry});
      continue;
    }
    poll.device.push_back(PollEntry{{}, item.group, item.server_handle, entry});
    if (auto_mode) limp_walk(poll, *entry);
  }
  // Cache mode reads no band item from the device: its refused items only
  // wait for their band group (limp_poll_inputs lists the ones due).
  if (mode != ReadMode::Cache) {
    for (ItemEntry* entry : state.refused) {
      const WorkerItem& item = entry->second;
      poll.device.push_back(PollEntry{{}, item.group, item.server_handle, entry});
      if (auto_mode) limp_walk(poll, *entry);
    }
  }
  if (poll.cache.empty() && poll.device.empty()) {
    // Nothing to read; the refused items are still offered when due.
    if (!poll.reactivate.empty()) limp_reactivate(poll);
    return;
  }
  const Instant read_start = clock_.now();

  const bool poll_delivery = state_.config.delivery == DeliveryMode::Poll;
  if (poll_delivery) poll.pending.reserve(poll.cache.size() + poll.device.size());
  auto deliver = [&](std::vector<ReadSample> samples) {
    if (poll_delivery) {
      std::move(samples.begin(), samples.end(), std::back_inserter(poll.pending));
      return;
    }
    const ReadCounts counts = apply_read_results(std::move(samples));
    poll.totals.items += counts.items;
    poll.totals.good += counts.good;
    poll.totals.changed += counts.changed;
  };
  const bool poll_stamps = state_.config.source_timestamp == TimestampMode::Poll;
  // Takes the value out of the read's result.
  // The store count before the current read call: with delivery "poll" a
  // Read or a Write served between chunks is newer than this read.
  std::uint64_t read_seq = 0;
  auto sample_of = [&](const PollEntry& e, DaResult<DaItemState>& result,
                       opcua::DateTime read_time) {
    ReadSample sample;
    sample.read_seq = read_seq;
    sample.entry = e.entry;
    if (e.entry == nullptr) sample.item_id = std::string(e.item_id);
    if (!result) {
      sample.value = error_value(e.id(), result.error(), read_time);
      return sample;
    }
    sample.value = opcua::DataValue(std::move(result->value), quality_status(result->quality));
    sample.value.source_timestamp = poll_stamps ? read_time : result->timestamp;
    sample.value.server_timestamp = read_time;
    return sample;
  };

  // Cache read: one call with every cache item of the band.
  if (state.group && !poll.cache.empty()) {
    const GroupHandle group = *state.group;
    std::vector<DaServerHandle> handles;
    handles.reserve(poll.cache.size());
    for (const auto& e : poll.cache) handles.push_back(e.server_handle);
    const opcua::DateTime read_time = clock_.wall_now();
    read_seq = state_.store_seq;
    auto result = da_read(ReadSource::Cache, group, handles, ReadPurpose::Poll, band, 1, 1,
                          poll.cache.front().id());
    if (result) {
      // Delivered in slices: the samples and the updates made of them take
      // some 300 bytes per item, and for a band of 100,000 items that was
      // tens of MiB, taken and given back to the system by every poll, so
      // that the resident memory rose by a few hundred bytes per item once
      // a second. Slices stay below the allocator's mapping threshold and
      // reuse the same heap memory poll after poll.
      const std::size_t n = std::min(result->size(), poll.cache.size());
      std::vector<ReadSample> samples;
      samples.reserve(std::min(n, kPollSlice));
      for (std::size_t i = 0; i < n; ++i) {
        // poll.cache is not touched below; the cache-miss rule may append
        // to poll.device only.
        const PollEntry& entry = poll.cache[i];
        auto& one = (*result)[i];
        if (auto_mode) {
          const opcua::StatusCode status =
              one ? quality_status(one->quality) : da_error_status(one.error(), false);
          if (limp_cache_miss(poll, entry, one, status)) continue;
        }
        samples.push_back(sample_of(entry, one, read_time));
        if (samples.size() == kPollSlice) {
          deliver(std::exchange(samples, {}));
          samples.reserve(std::min(n - i - 1, kPollSlice));
        }
      }
      deliver(std::move(samples));
    } else if (is_connection_lost(result.error()) || !auto_mode) {
      log(LogLevel::Error, kWorkerTarget, "DA poll of band {} failed: {}", band,
          result.error().message());
      mark_disconnected(result.error());
      return;
    } else {
      limp_band_entry(poll, result.error(), poll.cache.size());
      for (const auto& e : poll.cache)
        poll.device.push_back(PollEntry{e.item_id, group, e.server_handle, e.entry});
    }
  }

  if (state.group && !poll.probe.empty()) {
    limp_probe(poll);
    if (poll.aborted) return;
  }

  // Whether an entry's record still sits where the walk found it.
  auto still_there = [&](const PollEntry& e) {
    const WorkerItem* item = nullptr;
    if (e.entry != nullptr) {
      item = &e.entry->second;
    } else if (auto it = state_.items.find(e.item_id); it != state_.items.end()) {
      item = &it->second;
    }
    return item != nullptr && !item->slot.is_unassigned() && item->group == e.group &&
           item->server_handle == e.server_handle;
  };

  // Device reads, per group in chunks, serving the queue before each chunk.
  if (!poll.device.empty()) {
    const std::size_t chunk = std::max<std::uint64_t>(state_.config.read_chunk, 1);
    // Usually every entry is in the band's group: the list is read as it
    // is, without a copy that would keep the first request waiting.
    std::vector<GroupHandle> groups;
    for (const auto& e : poll.device) {
      if (std::find(groups.begin(), groups.end(), e.group) == groups.end()) {
        groups.push_back(e.group);
      }
    }
    std::vector<std::pair<GroupHandle, std::vector<PollEntry>>> by_group;
    if (groups.size() > 1) {
      for (GroupHandle g : groups) by_group.emplace_back(g, std::vector<PollEntry>{});
      for (const auto& e : poll.device) {
        std::find_if(by_group.begin(), by_group.end(), [&](const auto& b) {
          return b.first == e.group;
        })->second.push_back(e);
      }
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const GroupHandle group = groups[g];
      const std::span<const PollEntry> entries =
          groups.size() > 1 ? std::span<const PollEntry>(by_group[g].second) : poll.device;
      std::size_t done = 0;  // chunks read
      std::size_t next = 0;  // first entry not looked at
      std::vector<std::size_t> picked;
      std::vector<DaServerHandle> handles;
      while (next < entries.size()) {
        if (!drain_requests()) {
          poll.aborted = true;
          return;
        }
        // Once a request has been served during this poll it may have moved
        // or removed an item: reading its old handle would publish a Bad
        // value for a healthy item. Each entry is checked as it is taken.
        const bool check = state_.served_in_poll > 0;
        picked.clear();
        handles.clear();
        while (next < entries.size() && picked.size() < chunk) {
          const PollEntry& e = entries[next];
          if (!check || still_there(e)) {
            picked.push_back(next);
            handles.push_back(e.server_handle);
          }
          ++next;
        }
        if (picked.empty()) break;
        const std::size_t n = picked.size();
        const std::size_t chunks = done + 1 + (entries.size() - next + chunk - 1) / chunk;
        const opcua::DateTime read_time = clock_.wall_now();
        read_seq = state_.store_seq;
        auto result = da_read(ReadSource::Device, group, handles, ReadPurpose::Poll, band, done + 1,
                              chunks, entries[picked.front()].id());
        std::vector<ReadSample> samples;
        samples.reserve(n);
        if (result) {
          const std::size_t got = std::min(result->size(), n);
          for (std::size_t i = 0; i < got; ++i) {
            samples.push_back(sample_of(entries[picked[i]], (*result)[i], read_time));
          }
        } else if (is_connection_lost(result.error())) {
          log(LogLevel::Error, kWorkerTarget, "DA device read for band {} failed: {}", band,
              result.error().message());
          mark_disconnected(result.error());
          poll.aborted = true;
          return;
        } else {
          log(LogLevel::Warn, kWorkerTarget, "band {}: device read of {} items failed: {}", band, n,
              result.error().message());
          const opcua::StatusCode status = da_error_status(result.error(), false);
          for (std::size_t i : picked) {
            ReadSample sample;
            sample.read_seq = read_seq;
            sample.entry = entries[i].entry;
            if (sample.entry == nullptr) sample.item_id = std::string(entries[i].item_id);
            sample.value = opcua::DataValue::from_status(status);
            sample.value.server_timestamp = read_time;
            samples.push_back(std::move(sample));
          }
        }
        deliver(std::move(samples));
        ++done;
      }
    }
  }

  if (!poll.reactivate.empty()) {
    limp_reactivate(poll);
    if (poll.aborted) return;
  }

  // The end of a completed poll.
  if (!poll.pending.empty()) {
    const ReadCounts counts = apply_read_results(std::move(poll.pending));
    poll.totals.items += counts.items;
    poll.totals.good += counts.good;
    poll.totals.changed += counts.changed;
  }
  ++state_.poll_count;
  const Duration elapsed = clock_.now() - read_start;
  const std::uint32_t rate = band_rate_ms(band);
  const bool overrun = elapsed > std::chrono::milliseconds(rate);
  if (overrun) ++state_.poll_overruns;
  std::vector<DaCallRecord> calls = std::move(state_.poll_calls);
  std::vector<BadSample> bad = std::move(state_.poll_bad);
  state_.poll_calls.clear();
  state_.poll_bad.clear();
  const DaCallRecord* slowest = nullptr;
  for (const auto& c : calls) {
    if (slowest == nullptr || c.elapsed >= slowest->elapsed) slowest = &c;
  }

  const opcua::DateTime wall = clock_.wall_now();
  const std::uint64_t overruns = state_.poll_overruns;
  state_.status->write([&](DaStatus& s) {
    s.ItemsGood = static_cast<std::uint32_t>(poll.totals.good);
    s.LastPollDurationMs = duration_ms(elapsed);
    s.LastPollTime = wall;
    s.LastPollBandMs = rate;
    s.LastPollItems = static_cast<std::uint32_t>(poll.totals.items);
    s.LastPollCalls = static_cast<std::uint32_t>(calls.size());
    s.LastPollSlowestCallMs = slowest ? duration_ms(slowest->elapsed) : 0.0;
    s.LastPollSlowestItem = slowest ? slowest->first_item : std::string();
    s.PollOverruns = overruns;
  });

  if (log_.enabled(LogLevel::Debug, kTimingTarget)) {
    std::int64_t min_ms = 0;
    std::int64_t avg_ms = 0;
    std::int64_t max_ms = 0;
    if (!calls.empty()) {
      Duration total{};
      Duration lo = calls.front().elapsed;
      Duration hi = calls.front().elapsed;
      for (const auto& c : calls) {
        total += c.elapsed;
        lo = std::min(lo, c.elapsed);
        hi = std::max(hi, c.elapsed);
      }
      min_ms = whole_ms(lo);
      max_ms = whole_ms(hi);
      avg_ms = whole_ms(total / static_cast<Duration::rep>(calls.size()));
    }
    std::string bad_text;
    for (const auto& b : bad) {
      bad_text += bad_text.empty() ? "; bad: " : ", ";
      bad_text += fmt::format("\"{}\" {}", b.item_id, b.status.to_string());
    }
    log_.write(LogLevel::Debug, kTimingTarget,
               fmt::format("poll band={} items={} device={} calls={} ms={} call_ms min={} avg={} "
                           "max={} good={} changed={} served={} waiting={} slowest: {}{}",
                           rate, poll.totals.items, poll.device.size(), calls.size(),
                           whole_ms(elapsed), min_ms, avg_ms, max_ms, poll.totals.good,
                           poll.totals.changed, state_.served_in_poll, state_.requests.waiting(),
                           slowest_calls(calls), bad_text));
  }

  if (overrun) {
    const Instant now = clock_.now();
    if (!state.overrun_warned_at || now - *state.overrun_warned_at > std::chrono::seconds(300)) {
      state.overrun_warned_at = now;
      log(LogLevel::Warn, kWorkerTarget,
          "band {} ms: one poll took {} ms for {} items ({} from the device); the DA server "
          "cannot keep up with this rate. Subscribe these tags at a slower rate, or lower "
          "read_chunk so other requests are served in between",
          rate, whole_ms(elapsed), poll.totals.items, poll.device.size());
    }
  }

  if (auto_mode) limp_transition_messages(poll);
}

}  // namespace korvo
