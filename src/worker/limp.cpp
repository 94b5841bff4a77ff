// Limp mode: the fallback when the DA server's cache delivers nothing for
// an item, when a band's whole cache read fails, or when a band group
// refuses an item. Such items are read from the device; every retry period
// the cache is probed (or the band group offered the item again), and the
// item or band returns to normal by itself. poll_band applies these rules
// at fixed points of a poll; every elapsed time is measured to the poll's
// start.

#include <algorithm>
#include <chrono>

#include "worker/codes.h"
#include "worker/worker.h"

namespace korvo {

namespace {

struct LimpTimes {
  Duration retry;
  Duration after;
};

LimpTimes limp_times(const DaConfig& config) {
  return {std::chrono::seconds(std::max<std::uint64_t>(config.limp_retry_s, 1)),
          std::chrono::seconds(std::max<std::uint64_t>(config.limp_after_s, 1))};
}

bool retry_passed(const std::optional<Instant>& since, Instant poll_start, Duration retry) {
  return since && poll_start - *since >= retry;
}

}  // namespace

bool Worker::limp_now() const {
  if (state_.ondemand_limp > 0) return true;
  return std::any_of(state_.bands.begin(), state_.bands.end(), [](const BandState& band) {
    return band.limp_since || band.limp_members > 0;
  });
}

void Worker::limp_poll_inputs(BandPoll& poll) const {
  const auto& config = state_.config;
  const BandState& band = state_.bands[poll.band];
  poll.band_limp = band.limp_since.has_value();
  poll.band_probe_due = config.read_mode == ReadMode::Auto && config.limp_retry_s != 0 &&
                        retry_passed(band.limp_since, poll.poll_start, limp_times(config).retry);
  poll.was_limp = config.read_mode == ReadMode::Device || limp_now();

  // Cache mode has no item walk of limp mode, yet an item its band group
  // refused must not be left out of its band for ever (it is not read at
  // all meanwhile): it is offered to the group again every retry period, as
  // in auto mode.
  if (config.read_mode == ReadMode::Cache && config.limp_retry_s != 0) {
    for (const ItemEntry* entry : band.refused) {
      if (retry_passed(entry->second.limp_since, poll.poll_start, limp_times(config).retry)) {
        poll.reactivate.push_back(entry->first.str());
      }
    }
  }
}

void Worker::limp_walk(BandPoll& poll, const ItemEntry& entry) {
  const auto& config = state_.config;
  const WorkerItem& item = entry.second;
  if (config.read_mode != ReadMode::Auto) return;
  const bool retries = config.limp_retry_s != 0;
  const Duration retry = limp_times(config).retry;
  if (item.slot.kind == ItemSlot::Kind::Band) {
    // An item listed only because its band limps is probed with its band.
    if (poll.band_probe_due ||
        (item.limp && retries && retry_passed(item.limp_since, poll.poll_start, retry))) {
      poll.probe.push_back(PollEntry{entry.first, item.group, item.server_handle});
    }
  } else if (item.slot.kind == ItemSlot::Kind::OnDemand && item.refused) {
    if (retries && retry_passed(item.limp_since, poll.poll_start, retry)) {
      poll.reactivate.push_back(entry.first.str());
    }
  }
}

bool Worker::limp_cache_miss(BandPoll& poll, const PollEntry& entry,
                             const DaResult<DaItemState>& result,
                             const std::optional<opcua::StatusCode>& sample_status) {
  if (state_.config.read_mode != ReadMode::Auto) return false;
  auto it = state_.items.find(entry.id());
  if (it == state_.items.end()) return false;
  WorkerItem& item = it->second;
  if (cache_delivered(result)) {
    item.cache_miss_since.reset();
    return false;
  }
  if (!item.cache_miss_since) item.cache_miss_since = poll.poll_start;
  if (poll.poll_start - *item.cache_miss_since < limp_times(state_.config).after) return false;

  item.limp = true;
  item.limp_since = poll.poll_start;
  item.cache_miss_since.reset();
  note_item_changed(*it);
  log(LogLevel::Warn, kWorkerTarget,
      "'{}': LIMP MODE - no value from the server's cache for {} s (last status {}); reading it "
      "from the device",
      entry.id(), state_.config.limp_after_s,
      sample_status ? fmt::format("Some({})", sample_status->to_string()) : std::string("None"));
  poll.device.push_back(entry);
  return true;
}

void Worker::limp_band_entry(BandPoll& poll, const DaError& error, std::size_t items) {
  state_.bands[poll.band].limp_since = poll.poll_start;
  const auto retry_s = state_.config.limp_retry_s;
  log(LogLevel::Warn, kWorkerTarget,
      "band {} ({} ms): LIMP MODE - cache read failed ({}); reading its {} items from the "
      "device{}",
      poll.band, band_rate_ms(poll.band), error.message(), items,
      retry_s != 0 ? fmt::format(", probing the cache every {} s", retry_s) : std::string());
}

void Worker::limp_probe(BandPoll& poll) {
  BandState& band = state_.bands[poll.band];
  if (poll.probe.empty() || !band.group) return;
  std::vector<DaServerHandle> handles;
  handles.reserve(poll.probe.size());
  for (const auto& p : poll.probe) handles.push_back(p.server_handle);

  auto read = da_read(ReadSource::Cache, *band.group, handles, ReadPurpose::Probe, poll.band, 1, 1,
                      poll.probe.front().id());
  if (!read) {
    const DaError& error = read.error();
    if (is_connection_lost(error)) {
      log(LogLevel::Error, kWorkerTarget, "DA cache probe for band {} failed: {}", poll.band,
          error.message());
      mark_disconnected(error);
      poll.aborted = true;
      return;
    }
    log(LogLevel::Debug, kWorkerTarget, "band {}: cache probe failed ({}); staying in limp mode",
        poll.band, error.message());
    for (const auto& p : poll.probe) {
      auto it = state_.items.find(p.id());
      if (it != state_.items.end() && it->second.limp) it->second.limp_since = poll.poll_start;
    }
    if (poll.band_probe_due) band.limp_since = poll.poll_start;
    return;
  }

  bool any_ok = false;
  const std::size_t n = std::min(read->size(), poll.probe.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool ok = cache_delivered((*read)[i]);
    any_ok = any_ok || ok;
    auto it = state_.items.find(poll.probe[i].id());
    if (it == state_.items.end() || !it->second.limp) continue;
    WorkerItem& item = it->second;
    if (ok) {
      item.limp = false;
      item.limp_since.reset();
      item.cache_miss_since.reset();
      note_item_changed(*it);
      log(LogLevel::Info, kWorkerTarget,
          "'{}': normal mode - the server's cache delivers a value again", it->first);
    } else {
      item.limp_since = poll.poll_start;
    }
  }
  if (poll.band_probe_due) {
    if (any_ok) {
      band.limp_since.reset();
      log(LogLevel::Info, kWorkerTarget, "band {} ({} ms): normal mode - cache reads work again",
          poll.band, band_rate_ms(poll.band));
    } else {
      band.limp_since = poll.poll_start;
    }
  }
}

void Worker::limp_reactivate(BandPoll& poll) {
  // A request served during the poll may have placed, moved or deleted a
  // record; only items still refused for this band are offered.
  std::vector<std::string> ids;
  for (const auto& id : poll.reactivate) {
    auto it = state_.items.find(id);
    if (it == state_.items.end() || it->second.slot.kind != ItemSlot::Kind::OnDemand ||
        !it->second.refused) {
      continue;
    }
    const auto& refs = it->second.band_refs;
    const auto first = static_cast<std::size_t>(
        std::find_if(refs.begin(), refs.end(), [](auto n) { return n != 0; }) - refs.begin());
    if (first == poll.band) ids.push_back(id);
  }
  if (ids.empty()) return;

  // One item's outcome; false when the poll must abort.
  auto outcome = [&](const std::string& id, const DaError* error, bool per_item) {
    if (error == nullptr) {
      // Placing it into the band group has cleared its limp and refused
      // state.
      log(LogLevel::Info, kWorkerTarget, "'{}': normal mode - the server accepted the subscription",
          id);
      return true;
    }
    if (!per_item && is_connection_lost(*error)) {
      log(LogLevel::Error, kWorkerTarget, "reactivating '{}' failed: {}", id, error->message());
      mark_disconnected(*error);
      poll.aborted = true;
      return false;
    }
    log(LogLevel::Debug, kWorkerTarget, "'{}': still refused ({}); staying in limp mode", id,
        error->message());
    place_refused(id, *error);
    if (!state_.connected) {
      poll.aborted = true;
      return false;
    }
    return true;
  };

  std::span<const std::string> rest(ids);
  if (!state_.bands[poll.band].group) {
    // The first item alone meets the group's creation (or its hold-back);
    // while the band has no group the others wait another retry period.
    bool per_item = false;
    auto added = add_band_group(rest.front(), poll.band, &per_item);
    if (!outcome(rest.front(), added ? nullptr : &added.error(), per_item)) return;
    rest = rest.subspan(1);
    if (!state_.bands[poll.band].group) {
      for (const auto& id : rest) state_.items.find(id)->second.limp_since = poll.poll_start;
      return;
    }
  }
  if (rest.empty()) return;

  // The others in AddItems batches, each outcome as if added alone.
  std::optional<DaError> lost;
  const auto failures = add_band_group_items(poll.band, rest, &lost);
  for (const auto& id : rest) {
    auto failed = failures.find(id);
    const bool gone = failed != failures.end() && lost && failed->second == *lost;
    if (!outcome(id, failed == failures.end() ? nullptr : &failed->second, !gone)) return;
  }
}

void Worker::limp_transition_messages(const BandPoll& poll) {
  if (state_.config.read_mode != ReadMode::Auto) return;
  const bool now = limp_now();
  if (now && !poll.was_limp) {
    const auto retry_s = state_.config.limp_retry_s;
    log(LogLevel::Warn, kWorkerTarget,
        "LIMP MODE entered: some subscribed items are served by device reads because the DA "
        "server's cache delivers no value for them{}",
        retry_s != 0 ? fmt::format("; the cache is probed every {} s and normal mode resumes by "
                                   "itself",
                                   retry_s)
                     : std::string());
  } else if (!now && poll.was_limp) {
    log(LogLevel::Info, kWorkerTarget,
        "normal mode restored: every subscribed item is served from the DA server's cache again");
  }
}

}  // namespace korvo
