// The worker's DA groups: one active group per rate band, one inactive
// on-demand group, the placement of items between them, and the grace and
// idle rules that retire items nobody uses. Also the item accounting: the
// per-band member lists and the counters that let a timed-out turn, a status
// refresh and the wait computation avoid sweeping the whole item table.

#include <algorithm>
#include <chrono>

#include "worker/codes.h"
#include "worker/worker.h"

namespace korvo {

namespace {

// kNotListed marks a position field whose record is in no list. kNoBand marks an item that no band
// subscribes.
constexpr std::uint32_t kNotListed = ItemAccount::kNotListed;
constexpr std::size_t kNoBand = ItemAccount::kNoBand;

// Returns the lowest-indexed band with a nonzero reference count, which is the band the item gets
// placed in, or kNoBand when all counts are zero.
std::size_t first_subscribed_band(const WorkerItem& item) {
  for (std::size_t i = 0; i < item.band_refs.size(); ++i) {
    if (item.band_refs[i] != 0) return i;
  }
  return kNoBand;
}

// Which per-band list a record belongs to, from what was (or is) counted.
enum class ListKind : std::uint8_t { None, Members, Refused, Stranded };
// Names one list by its kind and band. The band stays 0 for Stranded and None, so the defaulted
// equality compares like with like.
struct ListRef {
  ListKind kind = ListKind::None;
  std::size_t band = 0;
  friend bool operator==(const ListRef&, const ListRef&) = default;
};

// A band slot puts the record in that band's members. An on-demand record that is refused and
// still subscribed goes in its first band's refused list. An unassigned subscribed record is
// stranded. Anything else, such as an unsubscribed record or an on-demand record that is not
// refused, is in no list.
ListRef list_of(ItemSlot slot, bool refused, std::size_t first_band) {
  if (slot.kind == ItemSlot::Kind::Band) return {ListKind::Members, slot.band};
  if (slot.kind == ItemSlot::Kind::OnDemand && refused && first_band != kNoBand) {
    return {ListKind::Refused, first_band};
  }
  if (slot.is_unassigned() && first_band != kNoBand) return {ListKind::Stranded, 0};
  return {};
}

using PosField = std::uint32_t ItemAccount::*;

// The record keeps its own index in the list, reached through the member pointer, so removing it
// needs no search.
void list_add(std::vector<ItemEntry*>& list, ItemEntry& entry, PosField field) {
  entry.second.account.*field = static_cast<std::uint32_t>(list.size());
  list.push_back(&entry);
}

// Swap-remove: the last entry takes the removed one's place.
void list_remove(std::vector<ItemEntry*>& list, ItemEntry& entry, PosField field) {
  const std::uint32_t pos = entry.second.account.*field;
  // Removing a record that is not listed does nothing, so a second removal does no harm.
  if (pos == kNotListed) return;
  ItemEntry* last = list.back();
  list[pos] = last;
  last->second.account.*field = pos;
  list.pop_back();
  // This runs after the moved entry's field is written, so when the removed entry was itself the
  // last one it still ends up as kNotListed.
  entry.second.account.*field = kNotListed;
}

std::string whole_ms(Duration elapsed) {
  // The count is truncated toward zero.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// Item accounting

void Worker::note_item_changed(std::string_view item_id) {
  auto it = state_.items.find(item_id);
  // Ids with no record are ignored.
  if (it != state_.items.end()) note_item_changed(*it);
}

// Brings the lists and counters in line with the record. `account` holds what was last counted
// (slot, refused, first band, limp), so the old list and counts come from it and the new ones from
// the live fields, and only the difference is applied. Every change of slot, limp, refused or
// band_refs must be followed by this call, or check_item_accounts reports a mismatch.
void Worker::note_item_changed(ItemEntry& entry) {
  WorkerItem& item = entry.second;
  ItemAccount& acc = item.account;
  const std::size_t first = first_subscribed_band(item);

  // Membership in the unsubscribed list depends only on band_refs, never on the slot.
  const bool idle_candidate = first == kNoBand;
  if (idle_candidate && acc.idle_pos == kNotListed) {
    list_add(state_.unsubscribed, entry, &ItemAccount::idle_pos);
  } else if (!idle_candidate && acc.idle_pos != kNotListed) {
    list_remove(state_.unsubscribed, entry, &ItemAccount::idle_pos);
  }

  auto list_for = [&](ListRef ref) -> std::vector<ItemEntry*>* {
    if (ref.kind == ListKind::Members) return &state_.bands[ref.band].members;
    if (ref.kind == ListKind::Refused) return &state_.bands[ref.band].refused;
    if (ref.kind == ListKind::Stranded) return &state_.stranded;
    return nullptr;
  };
  const ListRef old_list = list_of(acc.slot, acc.refused, acc.first_band);
  const ListRef new_list = list_of(item.slot, item.refused, first);
  // A record whose position was never set is listed even when its old and new list kinds match.
  if (old_list != new_list || acc.list_pos == kNotListed) {
    if (auto* list = list_for(old_list); list && acc.list_pos != kNotListed) {
      list_remove(*list, entry, &ItemAccount::list_pos);
    }
    if (auto* list = list_for(new_list)) list_add(*list, entry, &ItemAccount::list_pos);
  }

  // A limp band item counts toward its band's limp_members. A limp on-demand item counts toward
  // ondemand_limp and, when refused, also toward ondemand_limp_refused. Unassigned or healthy
  // records count nowhere.
  auto count = [&](ItemSlot slot, bool limp, bool refused, int delta) {
    if (!limp) return;
    if (slot.kind == ItemSlot::Kind::Band) {
      state_.bands[slot.band].limp_members += static_cast<std::size_t>(delta);
    } else if (slot.kind == ItemSlot::Kind::OnDemand) {
      state_.ondemand_limp += static_cast<std::size_t>(delta);
      if (refused) state_.ondemand_limp_refused += static_cast<std::size_t>(delta);
    }
  };
  // The cast of -1 to size_t wraps, so adding it takes one away. The old state is removed before
  // the new one is added, which keeps the counters exact.
  count(acc.slot, acc.limp, acc.refused, -1);
  count(item.slot, item.limp, item.refused, +1);
  // From here `account` mirrors the live record, so the next call measures its difference from
  // this point.
  acc.slot = item.slot;
  acc.first_band = static_cast<std::uint32_t>(first);
  acc.limp = item.limp;
  acc.refused = item.refused;
}

void Worker::set_slot(ItemEntry& entry, ItemSlot slot, GroupHandle group,
                      DaServerHandle server_handle) {
  WorkerItem& item = entry.second;
  // This is cleared before the accounting below runs, so the record leaves its band's refused list
  // and the on-demand limp counters in one step.
  if (slot.kind == ItemSlot::Kind::Band && item.refused) {
    // A band group took an item it had refused: it is no longer read from
    // the device as a refused item.
    item.limp = false;
    item.refused = false;
    item.limp_since.reset();
    item.cache_miss_since.reset();
  }
  item.slot = slot;
  // An unassigned slot zeroes the group and the handle, whatever arguments were passed.
  item.group = slot.is_unassigned() ? 0 : group;
  item.server_handle = slot.is_unassigned() ? 0 : server_handle;
  note_item_changed(entry);
}

void Worker::erase_item(std::string_view item_id) {
  auto it = state_.items.find(item_id);
  if (it == state_.items.end()) return;
  // Counted as an unplaced, unsubscribed, healthy record, it leaves every
  // list and counter but `unsubscribed`.
  WorkerItem& item = it->second;
  item.slot = ItemSlot::unassigned();
  item.limp = false;
  item.refused = false;
  std::fill(item.band_refs.begin(), item.band_refs.end(), 0u);
  note_item_changed(*it);
  list_remove(state_.unsubscribed, *it, &ItemAccount::idle_pos);
  // The whole read_index is dropped on every erase, so none of its contents outlive the record.
  state_.read_index.clear();
  // The erase comes last, because the list removals above patch positions through this entry.
  state_.items.erase(it);
}

// Rebuilds every list size and counter from the item table and compares them with the kept ones.
// It returns an empty string when they agree, and otherwise the problems joined by "; ". Each
// record must sit at its recorded position, and each list size must equal its count, so a stale
// extra entry shows up through the size.
std::string Worker::check_item_accounts() const {
  std::string problems;
  auto problem = [&](std::string text) {
    if (!problems.empty()) problems += "; ";
    problems += text;
  };
  std::vector<std::size_t> members(state_.band_count, 0);
  std::vector<std::size_t> refused(state_.band_count, 0);
  std::vector<std::size_t> limp_members(state_.band_count, 0);
  std::size_t unsubscribed = 0;
  std::size_t stranded = 0;
  std::size_t ondemand_limp = 0;
  std::size_t ondemand_limp_refused = 0;

  auto listed_at = [](const std::vector<ItemEntry*>& list, std::uint32_t pos, const ItemEntry& e) {
    // The position must be in range and must point back at this very entry.
    return pos < list.size() && list[pos] == &e;
  };
  for (const auto& entry : state_.items) {
    const WorkerItem& item = entry.second;
    const std::size_t first = first_subscribed_band(item);
    if (first == kNoBand) {
      ++unsubscribed;
      if (!listed_at(state_.unsubscribed, item.account.idle_pos, entry)) {
        problem(fmt::format("'{}' is missing from the unsubscribed list", entry.first));
      }
    }
    const ListRef ref = list_of(item.slot, item.refused, first);
    if (ref.kind == ListKind::Members) {
      ++members[ref.band];
      if (!listed_at(state_.bands[ref.band].members, item.account.list_pos, entry)) {
        problem(fmt::format("'{}' is missing from the members of band {}", entry.first, ref.band));
      }
      if (item.limp) ++limp_members[ref.band];
    } else if (ref.kind == ListKind::Refused) {
      ++refused[ref.band];
      if (!listed_at(state_.bands[ref.band].refused, item.account.list_pos, entry)) {
        problem(fmt::format("'{}' is missing from the refused of band {}", entry.first, ref.band));
      }
    } else if (ref.kind == ListKind::Stranded) {
      ++stranded;
      if (!listed_at(state_.stranded, item.account.list_pos, entry)) {
        problem(fmt::format("'{}' is missing from the stranded list", entry.first));
      }
    }
    // Counted from the slot alone, as the count lambda in note_item_changed does.
    if (item.slot.kind == ItemSlot::Kind::OnDemand && item.limp) {
      ++ondemand_limp;
      if (item.refused) ++ondemand_limp_refused;
    }
  }
  auto compare = [&](std::string_view what, std::size_t kept, std::size_t counted) {
    if (kept != counted) problem(fmt::format("{}: kept {}, counted {}", what, kept, counted));
  };
  for (std::size_t b = 0; b < state_.band_count; ++b) {
    const BandState& band = state_.bands[b];
    compare(fmt::format("band {} members", b), band.members.size(), members[b]);
    compare(fmt::format("band {} refused", b), band.refused.size(), refused[b]);
    compare(fmt::format("band {} limp members", b), band.limp_members, limp_members[b]);
  }
  compare("unsubscribed", state_.unsubscribed.size(), unsubscribed);
  compare("stranded", state_.stranded.size(), stranded);
  compare("on-demand limp", state_.ondemand_limp, ondemand_limp);
  compare("on-demand limp and refused", state_.ondemand_limp_refused, ondemand_limp_refused);
  return problems;
}

// ---------------------------------------------------------------------------
// DA groups

void Worker::log_da_call(std::string_view call, std::string_view fields, Duration elapsed,
                         const DaError* error) {
  // Returns before any formatting when debug timing is off. Callers check this too, so they skip
  // building the fields string.
  if (!log_.enabled(LogLevel::Debug, kTimingTarget)) return;
  log_.write(LogLevel::Debug, kTimingTarget,
             fmt::format("DA call={} {} ms={} result={}", call, fields, whole_ms(elapsed),
                         error ? error->message() : std::string("ok")));
}

// The band's group is created on first use. After a failure that is not a lost connection, the
// stored error is returned without a DA call until limp_retry_s has passed, with a floor of 1 s.
// With limp_retry_s at 0, the next attempt comes after 1 s.
DaResult<void> Worker::add_band_group(std::string_view item_id, std::size_t band, bool* per_item) {
  if (per_item != nullptr) *per_item = false;
  BandState& state = state_.bands[band];
  if (!state.group) {
    const auto hold = std::chrono::seconds(std::max<std::uint64_t>(state_.config.limp_retry_s, 1));
    if (state.group_error && clock_.now() - state.group_error->failed_at < hold) {
      return state.group_error->error;
    }
    const std::string name = fmt::format("korvo-band-{}", band);
    const std::uint32_t rate = band_rate_ms(band);
    const Instant start = clock_.now();
    auto created = state_.source->add_group(name, rate);
    const Duration elapsed = clock_.now() - start;
    if (log_.enabled(LogLevel::Debug, kTimingTarget)) {
      log_da_call("add_group", fmt::format("name=\"{}\" rate={}", name, rate), elapsed,
                  created ? nullptr : &created.error());
    }
    if (!created) {
      // Lost-connection errors are not held here; mark_disconnected clears group_error along with
      // the group.
      if (!is_connection_lost(created.error())) {
        state.group_error = GroupError{clock_.now(), created.error()};
      }
      return std::move(created).error();
    }
    state.group = *created;
    state.group_error.reset();
  }
  const GroupHandle group = *state.group;

  if (auto it = state_.items.find(item_id);
      it != state_.items.end() && !it->second.slot.is_unassigned()) {
    WorkerItem& item = it->second;
    // A record already in this band succeeds with no DA call, so a batch-placed item is found in
    // place.
    if (item.slot == ItemSlot::in_band(band)) return {};
    const DaServerHandle handles[] = {item.server_handle};
    (void)state_.source->remove_items(item.group, handles);
    // Out of the old group now: whatever the add below does, the record
    // must not keep pointing at a handle that is gone.
    set_slot(*it, ItemSlot::unassigned());
  }

  return add_one(group, item_id, ItemSlot::in_band(band), per_item);
}

DaResult<void> Worker::add_one(GroupHandle group, std::string_view item_id, ItemSlot slot,
                               bool* per_item) {
  // Band groups take items active; the on-demand group takes them inactive.
  const bool active = slot.kind == ItemSlot::Kind::Band;
  const std::string ids[] = {std::string(item_id)};
  const Instant start = clock_.now();
  auto added = state_.source->add_items(group, ids, active);
  const Duration elapsed = clock_.now() - start;
  if (log_.enabled(LogLevel::Debug, kTimingTarget)) {
    log_da_call("add_items",
                fmt::format("group={} items=1 active={} first=\"{}\"", group, active, item_id),
                elapsed, added ? nullptr : &added.error());
  }
  if (!added) return std::move(added).error();
  // An empty result list is treated as an Other error, not as success.
  if (added->empty()) return DaError::other("AddItems returned no result");
  auto& first = added->front();
  if (!first) {
    // Reporting a refusal of this one item through per_item keeps callers from treating its code
    // as a lost connection.
    if (per_item != nullptr) *per_item = true;
    return first.error();
  }

  item_entry(item_id);
  auto& entry = *state_.items.find(item_id);
  // Keeps the access rights and canonical type that AddItems returned with the handle.
  entry.second.attributes = ItemAttributes::of(first->access_rights, first->canonical_type);
  set_slot(entry, slot, group, first->server_handle);
  return {};
}

DaResult<GroupHandle> Worker::get_ondemand_group() {
  // Created once and then reused. Its rate is the first configured sampling rate, at least 1 ms,
  // or 1000 ms when no rate is configured.
  if (state_.ondemand_group) return *state_.ondemand_group;
  const auto& rates = state_.config.sampling_rates_ms;
  const std::uint32_t rate = rates.empty() ? 1000 : std::max<std::uint32_t>(rates[0], 1);
  const Instant start = clock_.now();
  auto created = state_.source->add_group("korvo-ondemand", rate);
  const Duration elapsed = clock_.now() - start;
  if (log_.enabled(LogLevel::Debug, kTimingTarget)) {
    log_da_call("add_group", fmt::format("name=\"korvo-ondemand\" rate={}", rate), elapsed,
                created ? nullptr : &created.error());
  }
  if (created) {
    state_.ondemand_group = *created;
    return *created;
  }
  // On a lost connection there is no fallback. Otherwise the first band that has a group is
  // borrowed and kept as the on-demand group: if band 0 has no group but band 1 has, band 1's
  // group is used. mark_disconnected resets both.
  if (is_connection_lost(created.error())) return std::move(created).error();
  for (const auto& band : state_.bands) {
    if (!band.group) continue;
    log(LogLevel::Warn, kWorkerTarget,
        "cannot create the on-demand DA group ({}); using an existing group for on-demand reads",
        created.error().message());
    state_.ondemand_group = *band.group;
    return *band.group;
  }
  return std::move(created).error();
}

DaResult<void> Worker::add_ondemand(std::string_view item_id, bool* per_item) {
  if (per_item != nullptr) *per_item = false;
  // Any placed record, band or on-demand, counts as present, so no DA call is made.
  if (auto it = state_.items.find(item_id);
      it != state_.items.end() && !it->second.slot.is_unassigned()) {
    return {};
  }
  auto group = get_ondemand_group();
  if (!group) return std::move(group).error();

  return add_one(*group, item_id, ItemSlot::on_demand(), per_item);
}

std::unordered_map<std::string, DaError> Worker::add_ondemand_items(
    std::span<const std::string> ids) {
  std::unordered_map<std::string, DaError> failures;
  std::vector<std::string> to_add;
  for (const auto& id : ids) {
    auto it = state_.items.find(id);
    // Only ids with no record, or whose record sits in no group, are added.
    if (it == state_.items.end() || it->second.slot.is_unassigned()) to_add.push_back(id);
  }
  if (to_add.empty()) return failures;

  auto group = get_ondemand_group();
  if (!group) {
    if (is_connection_lost(group.error())) {
      mark_disconnected(group.error());
    } else {
      log(LogLevel::Warn, kWorkerTarget, "cannot create a DA group for on-demand items: {}",
          group.error().message());
    }
    for (const auto& id : to_add) failures.insert_or_assign(id, group.error());
    return failures;
  }

  // The chunk size is add_chunk, capped by the number of ids and at least 1. With add_chunk 0 and
  // 5 ids that means five calls of one id; with add_chunk 100 it means one call of five.
  const std::size_t chunk = static_cast<std::size_t>(
      std::max<std::uint64_t>(std::min<std::uint64_t>(state_.config.add_chunk, to_add.size()), 1));
  for (std::size_t at = 0; at < to_add.size(); at += chunk) {
    const std::span<const std::string> part(to_add.data() + at,
                                            std::min(chunk, to_add.size() - at));
    const Instant start = clock_.now();
    auto added = state_.source->add_items(*group, part, false);
    const Duration elapsed = clock_.now() - start;
    if (log_.enabled(LogLevel::Debug, kTimingTarget)) {
      log_da_call("add_items",
                  fmt::format("group={} items={} active=false first=\"{}\"", *group, part.size(),
                              part.front()),
                  elapsed, added ? nullptr : &added.error());
    }
    // A failed call marks every id of its chunk as failed. On a lost connection the remaining
    // chunks are not tried, and their ids appear nowhere in `failures`. Any other failure moves on
    // to the next chunk.
    if (!added) {
      for (const auto& id : part) failures.insert_or_assign(id, added.error());
      if (is_connection_lost(added.error())) {
        mark_disconnected(added.error());
        break;
      }
      log(LogLevel::Warn, kWorkerTarget, "AddItems of {} items failed: {}", part.size(),
          added.error().message());
      continue;
    }
    // Only the shorter of the two lengths is used; an id with no result is neither placed nor
    // listed in `failures`.
    const std::size_t n = std::min(part.size(), added->size());
    for (std::size_t i = 0; i < n; ++i) {
      auto& result = (*added)[i];
      if (!result) {
        log(LogLevel::Debug, kWorkerTarget, "'{}': AddItems failed: {}", part[i],
            result.error().message());
        failures.insert_or_assign(part[i], result.error());
        continue;
      }
      item_entry(part[i]);
      auto& entry = *state_.items.find(part[i]);
      entry.second.attributes = ItemAttributes::of(result->access_rights, result->canonical_type);
      set_slot(entry, ItemSlot::on_demand(), *group, result->server_handle);
    }
  }
  return failures;
}

// ---------------------------------------------------------------------------
// Placement

void Worker::place_item(std::string_view item_id) {
  auto it = state_.items.find(item_id);
  // Ids with no record are ignored.
  if (it == state_.items.end()) return;
  WorkerItem& item = it->second;
  const std::size_t band = first_subscribed_band(item);
  if (band == kNoBand) {
    // An existing deadline is kept, so repeated calls do not push the deactivation later.
    if (!item.deactivate_at) {
      item.deactivate_at = clock_.now() + std::chrono::seconds(state_.config.deactivate_grace_s);
    }
    return;
  }
  // A subscriber cancels any pending deactivation.
  item.deactivate_at.reset();
  // While disconnected only the bookkeeping above counts: the reconnect
  // places every subscribed record anyway, and calling the dead server here
  // would only push that reconnect further away.
  if (!state_.connected) return;

  bool per_item = false;
  auto added = add_band_group(item_id, band, &per_item);
  if (added) return;
  const DaError& error = added.error();
  if (!per_item && is_connection_lost(error)) {
    log(LogLevel::Warn, kWorkerTarget, "could not activate '{}': {}", item_id, error.message());
    mark_disconnected(error);
    return;
  }
  // In device-read mode, place_refused reports the refusal instead, as limp mode.
  if (state_.config.read_mode == ReadMode::Cache) {
    log(LogLevel::Warn, kWorkerTarget, "could not activate '{}': {}", item_id, error.message());
  }
  place_refused(item_id, error);
}

// The status goes through apply_read_results as a single read sample, so it is published the same
// way a read result is.
void Worker::publish_status(ItemEntry& entry, opcua::StatusCode status) {
  opcua::DataValue dv = opcua::DataValue::from_status(status);
  dv.server_timestamp = clock_.wall_now();
  std::vector<ReadSample> samples;
  samples.push_back(ReadSample{{}, std::move(dv), &entry});
  apply_read_results(std::move(samples), false);
}

void Worker::place_refused(std::string_view item_id, const DaError& refusal) {
  const bool cache_mode = state_.config.read_mode == ReadMode::Cache;
  bool already_refused = false;
  if (auto it = state_.items.find(item_id); it != state_.items.end()) {
    const WorkerItem& item = it->second;
    // Worked out before anything changes, so the limp warning is logged once per refusal rather
    // than at every retry.
    already_refused = item.slot == ItemSlot::on_demand() && item.refused;
    // An item that was to move to a faster band must not stay behind in
    // its slower band's group: nothing would ever offer it to the band it
    // is counted in.
    if (item.slot.kind == ItemSlot::Kind::Band) remove_from_group(item_id);
  }

  bool per_item = false;
  auto added = add_ondemand(item_id, &per_item);
  // If the on-demand add fails for a reason other than a lost connection, the record is still
  // marked refused below. Being unassigned and subscribed, it then lands in the stranded list that
  // expire_idle_items retries.
  if (!added) {
    if (!per_item && is_connection_lost(added.error())) {
      mark_disconnected(added.error());
      return;
    }
    log(LogLevel::Warn, kWorkerTarget,
        "'{}': cannot be placed for device reads either ({}); will retry", item_id,
        added.error().message());
  }
  auto it = state_.items.find(item_id);
  if (it == state_.items.end()) return;
  WorkerItem& item = it->second;
  // Cache mode never reads a band item from the device: the item waits,
  // not read, for its band group to take it.
  item.limp = !cache_mode;
  item.refused = true;
  // Starts the clock that expire_idle_items measures against limp_retry_s for stranded records.
  item.limp_since = clock_.now();
  item.cache_miss_since.reset();
  note_item_changed(*it);

  // A failed on-demand add publishes its own status. Cache mode publishes the band refusal's
  // status. Device-read mode publishes nothing here, and values come from device reads instead.
  if (!added) {
    // In no group, the item is read by nobody: its subscribers must not
    // keep its last value as if it were current.
    publish_status(*it, da_error_status(added.error(), false));
  } else if (cache_mode) {
    publish_status(*it, da_error_status(refusal, false));
  } else if (!already_refused) {
    log(LogLevel::Warn, kWorkerTarget,
        "'{}': LIMP MODE - the server refused to subscribe it ({}); reading it from the device "
        "at its band rate",
        item_id, refusal.message());
  }
}

void Worker::expire_idle_items() {
  // A subscribed record whose band group and on-demand group both refused
  // it sits in no group and would never be read again; it is placed anew
  // every retry period, as a refused item is offered to its band group.
  if (state_.connected && state_.config.limp_retry_s != 0 && !state_.stranded.empty()) {
    const Instant now = clock_.now();
    const auto retry = std::chrono::seconds(state_.config.limp_retry_s);
    // The ids are copied first, because place_item changes the stranded list.
    std::vector<ItemId> due;
    for (const ItemEntry* entry : state_.stranded) {
      const auto& since = entry->second.limp_since;
      // A stranded record with no limp_since is due at once. With limp_retry_s 30, one stranded 40
      // s ago is due.
      if (!since || now - *since >= retry) due.push_back(entry->first);
    }
    for (const auto& id : due) {
      // A connection loss during one placement stops the rest.
      if (!state_.connected) break;
      place_item(id);
    }
  }

  const Instant now = clock_.now();
  const auto idle_limit =
      std::chrono::seconds(std::max<std::uint64_t>(state_.config.ondemand_idle_s, 1));
  std::vector<ItemId> deactivate;
  std::vector<ItemId> remove;
  // Only records that no band subscribes can expire; the kept list spares
  // a sweep over every subscribed item.
  for (ItemEntry* entry : state_.unsubscribed) {
    WorkerItem& item = entry->second;
    if (item.deactivate_at && now >= *item.deactivate_at) {
      // Due band items are collected and removed from their group after the walk. An on-demand
      // item keeps its slot and loses only its refused and limp state.
      if (item.slot.kind == ItemSlot::Kind::Band) {
        deactivate.push_back(entry->first);
      } else if (item.slot.kind == ItemSlot::Kind::OnDemand && (item.limp || item.refused)) {
        // A refused item whose last subscriber has gone is no longer read
        // from the device for a band: it stops counting as limp.
        item.limp = false;
        item.refused = false;
        item.limp_since.reset();
        item.cache_miss_since.reset();
        item.deactivate_at.reset();
        // Only the slot-based lists and limp counters change here; band_refs are untouched, so the
        // unsubscribed list being walked stays as it is.
        note_item_changed(*entry);
      }
    }
    // Idleness is judged by last_used against ondemand_idle_s (at least 1 s), independent of the
    // deadline. A record can be both deactivated and removed in one pass; its second
    // remove_from_group then finds it unassigned and does nothing.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - item.last_used) >= idle_limit) {
      remove.push_back(entry->first);
    }
  }
  for (const auto& id : deactivate) {
    remove_from_group(id);
    auto it = state_.items.find(id);
    WorkerItem& item = it->second;
    item.deactivate_at.reset();
    item.limp_since.reset();
    item.cache_miss_since.reset();
    item.limp = false;
    item.refused = false;
    note_item_changed(*it);
  }
  // erase_item swap-removes from the unsubscribed list, which is why removals wait until the walk
  // over it is done.
  for (const auto& id : remove) {
    remove_from_group(id);
    erase_item(id);
  }
}

void Worker::remove_from_group(std::string_view item_id) {
  auto it = state_.items.find(item_id);
  // A record that is unknown or already in no group is left alone.
  if (it == state_.items.end() || it->second.slot.is_unassigned()) return;
  const DaServerHandle handles[] = {it->second.server_handle};
  (void)state_.source->remove_items(it->second.group, handles);
  // The result of remove_items is ignored; the record ends up unassigned either way.
  set_slot(*it, ItemSlot::unassigned());
}

}  // namespace korvo
