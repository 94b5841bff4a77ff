// Subscriptions and rate bands: the register of monitored items, the
// per-band subscriber counts of each item, and the work of the Subscribe,
// Modify, SetMonitoringMode and Unsubscribe requests.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "opcua/status_codes.h"
#include "worker/codes.h"
#include "worker/worker.h"

namespace korvo {

namespace {

namespace st = opcua::status;

// The age up to which a stored value counts as fresh.
Duration read_cache_window(const DaConfig& config) {
  std::uint64_t ms = 1000;
  if (config.read_cache_ms) {
    ms = *config.read_cache_ms;
  } else if (!config.sampling_rates_ms.empty()) {
    ms = config.sampling_rates_ms.front();
  }
  return std::chrono::milliseconds(std::max<std::uint64_t>(ms, 1));
}

std::optional<std::size_t> effective_band(const WorkerItem& item) {
  for (std::size_t i = 0; i < item.band_refs.size(); ++i) {
    if (item.band_refs[i] != 0) return i;
  }
  return std::nullopt;
}

SubscribeResult refusal(opcua::StatusCode status, double revised_ms, opcua::DateTime now) {
  SubscribeResult r;
  r.initial_value = opcua::DataValue::from_status(status);
  r.initial_value.server_timestamp = now;
  r.revised_interval_ms = revised_ms;
  r.status = status;
  return r;
}

// Subscriber counts change only here, with the item's accounting.
void count_subscriber(Worker& worker, ItemEntry& entry, std::size_t band) {
  ++entry.second.band_refs[band];
  worker.note_item_changed(entry);
}

void uncount_subscriber(Worker& worker, ItemEntry& entry, std::size_t band) {
  auto& refs = entry.second.band_refs[band];
  if (refs == 0) return;
  --refs;
  worker.note_item_changed(entry);
}

// An enabled monitored item whose record idle expiry deleted would never be
// counted, placed or read again: its record comes back (placed by the
// caller) and gets its first read.
ItemEntry& revive(Worker& worker, const ItemId& item_id) {
  worker.item_entry(item_id);
  WorkerState& state = worker.state();
  if (state.connected) state.initial_pending.insert(item_id.str());
  return *state.items.find(item_id);
}

}  // namespace

std::size_t Worker::band_for_interval(double interval_ms) const {
  const auto& rates = state_.config.sampling_rates_ms;
  // NaN fails every comparison, so it lands in band 0 with the others.
  if (!(interval_ms > 0) || rates.empty() || interval_ms < rates.front()) return 0;
  std::size_t band = 0;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (interval_ms >= rates[i]) band = i;
  }
  return std::min(band, state_.band_count - 1);
}

void Worker::remove_monitored(const ItemHandle& handle) {
  auto it = state_.monitored.find(handle);
  if (it == state_.monitored.end()) return;
  const MonitoredRef ref = std::move(it->second);
  state_.monitored.erase(it);
  if (ref.enabled) {
    if (auto item = state_.items.find(ref.item_id); item != state_.items.end()) {
      uncount_subscriber(*this, *item, ref.band);
      // With no subscriber left the stack's key goes stale, or soon will.
      if (!effective_band(item->second)) item->second.notify_key = {};
    }
  }
  place_item(ref.item_id);
}

SubscribeResult Worker::add_subscribed_item(const SubscribeEntry& entry) {
  std::vector<SubscribeResult> results = subscribe_items(std::span(&entry, 1));
  return std::move(results.front());
}

// Each entry is handled as add_subscribed_item alone would, in three
// passes: register and count every entry, place every distinct item (new
// band-group members are added in batches first, so that a large subscribe
// does not cost one AddItems round trip per item), then answer. The batch
// only pre-places: every item then goes through place_item as usual, which
// costs no DA call for an item already in its band group, and repeats the
// single add (with its exact refusal handling) for an item the batch could
// not place.
std::vector<SubscribeResult> Worker::subscribe_items(std::span<const SubscribeEntry> entries,
                                                     const std::function<bool()>& still_waiting) {
  const opcua::DateTime now = clock_.wall_now();

  struct Handled {
    std::size_t band = 0;
    std::size_t effective = 0;  // the item's effective band once this entry counted
    std::optional<opcua::StatusCode> refused;
    bool registered = false;
  };
  std::vector<Handled> handled(entries.size());

  // Pass 1: register and count.
  std::vector<std::string> order;  // distinct item ids, first appearance first
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SubscribeEntry& entry = entries[i];
    Handled& h = handled[i];
    h.band = band_for_interval(entry.sampling_interval);
    // A handle the stack hands out again replaces the old registration, so
    // its counts cannot leak.
    if (state_.monitored.find(entry.handle) != state_.monitored.end()) {
      remove_monitored(entry.handle);
    }
    if (!state_.connected) {
      h.refused = st::BadNotConnected;
      continue;
    }
    // A new record takes the text the UA side shares, if any.
    if (entry.shared_text.view().empty()) {
      item_entry(entry.item_id);
    } else {
      item_entry(entry.shared_text);
    }
    ItemEntry& item = *state_.items.find(entry.item_id);
    count_subscriber(*this, item, h.band);
    // The newest key wins: an older one may have gone stale meanwhile.
    if (entry.notify_key) item.second.notify_key = entry.notify_key;
    h.effective = effective_band(item.second).value_or(h.band);
    state_.monitored[entry.handle] =
        MonitoredRef{item.first, static_cast<std::uint32_t>(h.band), true};
    h.registered = true;
    if (seen.insert(entry.item_id).second) order.push_back(entry.item_id);
  }

  auto asker_gone = [&] { return still_waiting && !still_waiting(); };
  bool gave_up = false;

  // Pass 2a: batch the band-group adds of the items that are not in the
  // group of their effective band yet.
  std::map<std::size_t, std::vector<std::string>> by_band;
  for (const auto& id : order) {
    const WorkerItem& item = state_.items.find(id)->second;
    const auto band = effective_band(item);
    if (!band) continue;
    if (item.slot == ItemSlot::in_band(*band)) continue;
    by_band[*band].push_back(id);
  }
  const std::size_t chunk = std::max<std::uint64_t>(state_.config.add_chunk, 1);
  std::unordered_map<std::string, DaError, ItemIdHash, std::equal_to<>> lost;
  bool first_call = true;
  auto add_batch = [&](std::size_t band, std::span<const std::string> ids) {
    if (!first_call && asker_gone()) {
      gave_up = true;
      return false;
    }
    first_call = false;
    std::optional<DaError> whole_call_lost;
    auto failures = add_band_group_items(band, ids, &whole_call_lost);
    if (whole_call_lost) {
      for (auto& [id, error] : failures) {
        if (error == *whole_call_lost) lost.emplace(id, std::move(error));
      }
    }
    return lost.empty();
  };
  for (auto& [band, ids] : by_band) {
    if (!state_.connected || gave_up || !lost.empty()) break;
    std::span<const std::string> rest(ids);
    // A band without its group yet: the group is created with the first
    // item alone, so that the batches that follow have their full size.
    if (!state_.bands[band].group) {
      if (!add_batch(band, rest.first(1))) break;
      rest = rest.subspan(1);
    }
    while (!rest.empty()) {
      const std::size_t n = std::min(chunk, rest.size());
      if (!add_batch(band, rest.first(n))) break;
      rest = rest.subspan(n);
    }
  }

  // Pass 2b: place each item as a single subscribe would.
  std::unordered_map<std::string_view, opcua::StatusCode> refused_items;
  if (!lost.empty()) {
    // The server went away during the batches: what they placed stays
    // accepted, the rest is refused, and the dead server is not called
    // again for items no batch reached.
    std::vector<std::string_view> unplaced;
    const std::string* first_lost = nullptr;
    for (const auto& id : order) {
      const WorkerItem& item = state_.items.find(id)->second;
      const auto band = effective_band(item);
      if (!band || item.slot != ItemSlot::in_band(*band)) unplaced.push_back(id);
      if (first_lost == nullptr && lost.find(id) != lost.end()) first_lost = &id;
    }
    const DaError error = lost.find(*first_lost)->second;
    log(LogLevel::Warn, kWorkerTarget, "could not activate '{}': {}", *first_lost, error.message());
    mark_disconnected(error);
    for (auto id : unplaced) refused_items.emplace(id, st::BadNotConnected);
    // While disconnected a placement only keeps its bookkeeping.
    for (const auto& id : order) place_item(id);
  }
  std::size_t placed = 0;
  for (const auto& id : order) {
    if (gave_up || !lost.empty()) break;
    if (placed > 0 && placed % chunk == 0 && asker_gone()) {
      gave_up = true;
      break;
    }
    ++placed;
    if (!state_.connected) {
      refused_items.emplace(id, st::BadNotConnected);
      continue;
    }
    place_item(id);
    if (!state_.connected) {
      // The placement lost the connection: answered once, not handed to
      // mark_disconnected a second time by the on-demand add below.
      refused_items.emplace(id, st::BadNotConnected);
      continue;
    }
    const WorkerItem& item = state_.items.find(id)->second;
    if (item.slot.is_unassigned()) {
      bool per_item = false;
      auto added = add_ondemand(id, &per_item);
      if (!added) {
        if (!per_item && is_connection_lost(added.error())) mark_disconnected(added.error());
        refused_items.emplace(id, da_error_status(added.error(), false));
      }
    }
  }

  // Pass 3: answer, undoing the registration of every refused entry.
  std::vector<SubscribeResult> results;
  results.reserve(entries.size());
  const Instant mono_now = clock_.now();
  const Duration window = read_cache_window(state_.config);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SubscribeEntry& entry = entries[i];
    Handled& h = handled[i];
    if (gave_up && h.registered) {
      remove_monitored(entry.handle);
      h.registered = false;
      h.refused = st::BadNotConnected;
    }
    if (!h.refused && h.registered) {
      if (auto it = refused_items.find(entry.item_id); it != refused_items.end()) {
        h.refused = it->second;
      }
    }
    if (h.refused) {
      if (h.registered) remove_monitored(entry.handle);
      results.push_back(refusal(*h.refused, band_rate_ms(h.band), now));
      continue;
    }

    WorkerItem& item = state_.items.find(entry.item_id)->second;
    SubscribeResult r;
    r.revised_interval_ms = band_rate_ms(h.effective);
    r.attributes = item.attributes;
    r.status = opcua::StatusCode();
    const bool usable = item.value && item.value_time &&
                        !(item.value.status() && item.value.status()->is_bad()) &&
                        mono_now - *item.value_time <= window;
    // An item that no poll reads (cache mode, refused by its band group)
    // starts with the status its placement just stored.
    const bool unread = item.refused && state_.config.read_mode == ReadMode::Cache;
    if (usable || (unread && item.value)) {
      r.initial_value = *item.value;
      if (usable && state_.config.source_timestamp == TimestampMode::Poll) {
        r.initial_value.source_timestamp = now;
      }
      r.initial_value.server_timestamp = now;
    } else {
      item.value.reset();
      item.value_time.reset();
      state_.initial_pending.insert(entry.item_id);
      r.initial_value = opcua::DataValue::from_status(st::BadWaitingForInitialData);
      r.initial_value.server_timestamp = now;
    }
    results.push_back(std::move(r));
  }
  return results;
}

std::unordered_map<std::string, DaError, ItemIdHash, std::equal_to<>> Worker::add_band_group_items(
    std::size_t band, std::span<const std::string> ids, std::optional<DaError>* lost) {
  std::unordered_map<std::string, DaError, ItemIdHash, std::equal_to<>> failures;
  if (ids.empty()) return failures;
  std::size_t first = 0;
  if (!state_.bands[band].group) {
    // The group does not exist yet: the single add creates it (with its
    // hold-back after a refused creation) and places the first id.
    bool per_item = false;
    auto added = add_band_group(ids.front(), band, &per_item);
    first = 1;
    if (!added) {
      const DaError error = std::move(added).error();
      if (!per_item && is_connection_lost(error)) {
        // Whether the group or the item's add met it, the server is gone.
        for (const auto& id : ids) failures.insert_or_assign(id, error);
        if (lost != nullptr) *lost = error;
        return failures;
      }
      if (!state_.bands[band].group) {
        // No group: every id would have met the same error alone.
        for (const auto& id : ids) failures.insert_or_assign(id, error);
        return failures;
      }
      failures.insert_or_assign(ids.front(), error);
    }
  }
  if (first >= ids.size()) return failures;
  const GroupHandle group = *state_.bands[band].group;

  // Moves leave their old group first; until the add succeeds the record
  // is in no group, so no failure can leave it pointing at a group it has
  // left.
  std::vector<std::string_view> to_add;
  to_add.reserve(ids.size() - first);
  std::map<GroupHandle, std::vector<DaServerHandle>> leaving;
  for (std::size_t i = first; i < ids.size(); ++i) {
    auto it = state_.items.find(ids[i]);
    if (it == state_.items.end()) continue;
    WorkerItem& item = it->second;
    if (item.slot == ItemSlot::in_band(band)) continue;
    if (!item.slot.is_unassigned()) {
      leaving[item.group].push_back(item.server_handle);
      set_slot(*it, ItemSlot::unassigned());
    }
    to_add.push_back(it->first.view());
  }
  for (const auto& [old_group, handles] : leaving) {
    (void)state_.source->remove_items(old_group, handles);
  }

  const std::size_t chunk = std::max<std::uint64_t>(state_.config.add_chunk, 1);
  for (std::size_t start = 0; start < to_add.size(); start += chunk) {
    const std::size_t n = std::min(chunk, to_add.size() - start);
    std::vector<std::string> batch(to_add.begin() + static_cast<std::ptrdiff_t>(start),
                                   to_add.begin() + static_cast<std::ptrdiff_t>(start + n));
    const Instant t0 = clock_.now();
    auto result = state_.source->add_items(group, batch, true);
    const Duration elapsed = clock_.now() - t0;
    log_da_call("add_items",
                fmt::format("group={} items={} active=true first=\"{}\"", group, n, batch.front()),
                elapsed, result ? nullptr : &result.error());
    if (!result) {
      const bool gone = is_connection_lost(result.error());
      const std::size_t end = gone ? to_add.size() : start + n;
      for (std::size_t i = start; i < end; ++i) {
        failures.insert_or_assign(std::string(to_add[i]), result.error());
      }
      if (gone) {
        if (lost != nullptr) *lost = result.error();
        break;
      }
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& id = batch[i];
      if (i >= result->size()) {
        failures.insert_or_assign(id, DaError::other("AddItems returned no result"));
        continue;
      }
      const auto& one = (*result)[i];
      if (!one) {
        failures.insert_or_assign(id, one.error());
        continue;
      }
      auto it = state_.items.find(id);
      it->second.attributes = ItemAttributes::of(one->access_rights, one->canonical_type);
      set_slot(*it, ItemSlot::in_band(band), group, one->server_handle);
    }
  }
  return failures;
}

std::string Worker::serve_subscribe(WorkerRequest::Subscribe& request) {
  const std::size_t n = request.entries.size();
  std::vector<SubscribeResult> results;
  try {
    results = subscribe_items(request.entries, [&] { return !request.reply.is_closed(); });
  } catch (...) {
    // No answer goes out: what the request registered and counted must go
    // too, as for an answer that came too late.
    for (const auto& entry : request.entries) {
      try {
        remove_monitored(entry.handle);
      } catch (...) {
        // Unregistered and uncounted already; only its placement failed.
      }
    }
    throw;
  }
  const auto refused = std::count_if(results.begin(), results.end(),
                                     [](const SubscribeResult& r) { return r.status.is_bad(); });
  if (!request.reply.send(std::move(results))) {
    for (const auto& entry : request.entries) remove_monitored(entry.handle);
    log(LogLevel::Warn, kWorkerTarget,
        "a subscribe of {} items was answered after the client stopped waiting; the "
        "subscriptions were dropped again",
        n);
    return fmt::format("subscribe {} items: answered too late, dropped", n);
  }
  return fmt::format("subscribe {} items: {} refused", n, refused);
}

std::string Worker::serve_modify(const WorkerRequest::Modify& request) {
  for (const auto& [handle, interval] : request.changes) {
    const std::size_t band = band_for_interval(interval);
    auto it = state_.monitored.find(handle);
    if (it == state_.monitored.end()) continue;
    MonitoredRef& ref = it->second;
    const std::size_t old = ref.band;
    ref.band = static_cast<std::uint32_t>(band);
    const ItemId item_id = ref.item_id;
    if (ref.enabled) {
      auto item = state_.items.find(item_id);
      if (item == state_.items.end()) {
        count_subscriber(*this, revive(*this, item_id), band);
      } else if (band != old) {
        uncount_subscriber(*this, *item, old);
        count_subscriber(*this, *item, band);
      }
    }
    place_item(item_id);
  }
  return fmt::format("modify {} monitored items", request.changes.size());
}

std::string Worker::serve_set_monitoring_mode(const WorkerRequest::SetMonitoringMode& request) {
  const bool enable = !request.disabled;
  for (const auto& handle : request.handles) {
    auto it = state_.monitored.find(handle);
    if (it == state_.monitored.end() || it->second.enabled == enable) continue;
    MonitoredRef& ref = it->second;
    ref.enabled = enable;
    const ItemId item_id = ref.item_id;
    auto item = state_.items.find(item_id);
    if (enable) {
      count_subscriber(*this, item == state_.items.end() ? revive(*this, item_id) : *item,
                       ref.band);
    } else if (item != state_.items.end()) {
      uncount_subscriber(*this, *item, ref.band);
    }
    place_item(item_id);
  }
  return fmt::format("set monitoring mode of {} items ({})", request.handles.size(),
                     request.disabled ? "disabled" : "enabled");
}

std::string Worker::serve_unsubscribe(const WorkerRequest::Unsubscribe& request) {
  for (const auto& handle : request.handles) remove_monitored(handle);
  return fmt::format("unsubscribe {} items", request.handles.size());
}

}  // namespace korvo
