// The periodic status refresh: the counts of the item table (from the kept
// per-band lists and counters, never from a sweep), the worker's statistics,
// and every diagnostics variable pushed to the UA subscriptions.

#include <cassert>
#include <chrono>

#include "worker/worker.h"

namespace korvo {

void Worker::refresh_status() {
  if (state_.connected &&
      (!state_.last_status_check ||
       std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - *state_.last_status_check)
               .count() > 9)) {
    refresh_server_status();
  }

  // A debug build checks the kept counts against a full recount.
  assert(check_item_accounts().empty());

  const bool device_mode = state_.config.read_mode == ReadMode::Device;
  std::size_t active = 0;
  std::size_t device = state_.ondemand_limp_refused;
  bool limp = device_mode || state_.ondemand_limp > 0;
  for (const BandState& band : state_.bands) {
    active += band.members.size();
    device += device_mode || band.limp_since ? band.members.size() : band.limp_members;
    limp = limp || band.limp_since || band.limp_members > 0;
  }
  const auto known = static_cast<std::uint32_t>(state_.items.size());
  const auto waiting = static_cast<std::uint32_t>(state_.requests.waiting());

  std::vector<ItemUpdate> updates;
  state_.status->write([&](DaStatus& s) {
    s.Connected = state_.connected;
    s.ActiveItems = static_cast<std::uint32_t>(active);
    s.KnownItems = known;
    s.PollCount = state_.poll_count;
    s.DeviceReadItems = static_cast<std::uint32_t>(device);
    s.LimpMode = limp;
    s.RequestsWaiting = waiting;
    s.DeviceReads = state_.device_reads;
    s.DeviceReadMsPerItem = state_.device_read_ms_per_item.value_or(0.0);
    s.PollOverruns = state_.poll_overruns;
    s.RequestWaitMaxMs = duration_ms(state_.request_wait_max);
    s.RequestsSkipped = state_.requests_skipped;
    if (!state_.connected) s.ServerState = "Disconnected";

    auto values = da_status_values(s);
    updates.reserve(values.size());
    for (auto& v : values) {
      opcua::DataValue dv(std::move(v.value));
      dv.status = opcua::StatusCode(0);
      const auto now = clock_.wall_now();
      dv.source_timestamp = now;
      dv.server_timestamp = now;
      updates.push_back(ItemUpdate{
          opcua::NodeId(state_.namespace_index, fmt::format("@diag/{}", v.name)), std::move(dv)});
    }
  });
  publish_updates(std::move(updates));
}

}  // namespace korvo
