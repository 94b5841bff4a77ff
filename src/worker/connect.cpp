// Connecting the DA source, and what a lost connection does: every group is
// gone, every value turns BadNotConnected at once, and the next attempt
// comes one reconnect interval later. A reconnect puts every subscribed item
// back, so UA subscriptions survive a restart of the DA server.

#include <algorithm>
#include <chrono>
#include <map>

#include "opcua/status_codes.h"
#include "worker/codes.h"
#include "worker/worker.h"

namespace korvo {

Duration Worker::reconnect_interval() const {
  return std::chrono::seconds(std::max<std::uint64_t>(state_.config.reconnect_s, 1));
}

void Worker::connect_source() {
  auto connected = state_.source->connect();
  if (!connected) {
    const DaError& error = connected.error();
    log(LogLevel::Warn, kWorkerTarget, "cannot connect to {}: {}", state_.source->describe(),
        error.message());
    auto text = error.message();
    state_.status->write([&](DaStatus& s) { s.LastError = std::move(text); });
    state_.next_reconnect = clock_.now() + reconnect_interval();
    return;
  }
  state_.connected = true;
  state_.next_reconnect.reset();
  state_.last_status_check.reset();

  std::vector<std::string> subscribed;
  for (const auto& [id, item] : state_.items) {
    if (std::any_of(item.band_refs.begin(), item.band_refs.end(), [](auto n) { return n != 0; })) {
      subscribed.push_back(id.str());
    }
  }
  const std::size_t known = state_.items.size();
  std::size_t failed = 0;
  // The re-adds go in batches per band group first; the loop below then
  // finds each batched item in place (no DA call) and repeats the single
  // add, with its exact refusal handling, only for what a batch refused.
  {
    std::map<std::size_t, std::vector<std::string>> by_band;
    for (const auto& id : subscribed) {
      const auto& refs = state_.items.find(id)->second.band_refs;
      by_band[static_cast<std::size_t>(
                  std::find_if(refs.begin(), refs.end(), [](auto n) { return n != 0; }) -
                  refs.begin())]
          .push_back(id);
    }
    for (const auto& [band, ids] : by_band) {
      std::optional<DaError> lost;
      (void)add_band_group_items(band, ids, &lost);
      if (!lost) continue;
      // The server is gone again: what was placed counts as re-added, the
      // rest as failed, and no one asks the dead server once more.
      const auto placed = std::count_if(subscribed.begin(), subscribed.end(), [&](const auto& id) {
        return state_.items.find(id)->second.slot.kind == ItemSlot::Kind::Band;
      });
      failed = subscribed.size() - static_cast<std::size_t>(placed);
      subscribed.clear();
      mark_disconnected(*lost);
      break;
    }
  }
  for (const auto& id : subscribed) {
    // After a connection loss the rest are not tried: each would wait for
    // the dead server in vain.
    if (!state_.connected) {
      ++failed;
      continue;
    }
    auto it = state_.items.find(id);
    const auto& refs = it->second.band_refs;
    const auto band = static_cast<std::size_t>(
        std::find_if(refs.begin(), refs.end(), [](auto n) { return n != 0; }) - refs.begin());
    bool per_item = false;
    auto added = add_band_group(id, band, &per_item);
    if (added) continue;
    ++failed;
    const DaError& error = added.error();
    log(LogLevel::Debug, kWorkerTarget, "could not re-add '{}' after reconnect: {}", id,
        error.message());
    if (!per_item && is_connection_lost(error)) {
      mark_disconnected(error);
    } else {
      // A refused item is read from the device again, as at its first
      // placement.
      place_refused(id, error);
    }
  }
  if (known > 0) {
    log(LogLevel::Info, kWorkerTarget, "re-activated {} items after connect ({} failed)", known,
        failed);
  }
  if (!state_.connected) return;
  prefetch_types();
  if (!state_.connected) return;
  refresh_server_status();
  refresh_status();
}

void Worker::mark_disconnected(const DaError& error) {
  const bool was_connected = state_.connected;
  if (was_connected) {
    log(LogLevel::Warn, kWorkerTarget, "DA server {} considered disconnected: {}",
        state_.source->describe(), error.message());
  }
  state_.connected = false;
  state_.source->disconnect();

  for (auto& band : state_.bands) {
    band.group.reset();
    band.limp_since.reset();
    band.group_error.reset();
  }
  state_.ondemand_group.reset();
  state_.initial_pending.clear();

  // Already disconnected: the records were detached and published as
  // BadNotConnected when the connection was lost; doing it again would only
  // flood the clients. Only what this error says is new.
  std::vector<ItemUpdate> updates;
  opcua::DataValue lost = opcua::DataValue::from_status(opcua::status::BadNotConnected);
  lost.server_timestamp = clock_.wall_now();
  if (was_connected) {
    updates.reserve(state_.items.size());
    ++state_.store_seq;
  }
  for (auto& entry : state_.items) {
    WorkerItem& item = entry.second;
    item.limp = false;
    item.refused = false;
    item.limp_since.reset();
    item.cache_miss_since.reset();
    set_slot(entry, ItemSlot::unassigned());
    if (was_connected) {
      item.value = lost;
      item.stored_seq = state_.store_seq;
      updates.push_back(ItemUpdate{item_node(entry.first), lost, item.notify_key});
    }
  }
  publish_updates(std::move(updates));

  auto text = error.message();
  state_.status->write([&](DaStatus& s) { s.LastError = std::move(text); });
  // A request failing while disconnected must not push the scheduled
  // attempt away, or a busy client could keep the bridge down for ever.
  if (was_connected || !state_.next_reconnect) {
    state_.next_reconnect = clock_.now() + reconnect_interval();
  }
  refresh_status();
}

}  // namespace korvo
