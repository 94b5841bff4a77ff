/*
 * Small pieces of the worker: the process-wide log adapter that forwards to the global logging
 * functions, the constructor that sizes the band table, a band's polling rate, and an item's node
 * id in the bridge namespace.
 */
#include "worker/worker.h"

#include <algorithm>

#include "log/logging.h"

namespace korvo {

bool GlobalWorkerLog::enabled(LogLevel level, std::string_view target) {
  return log_enabled(level, target);
}

void GlobalWorkerLog::write(LogLevel level, std::string_view target, std::string message) {
  log_dispatch(LogEvent{level, target, std::move(message), {}});
}

Worker::Worker(DaConfig config, RequestReceiver requests, std::unique_ptr<DaSource> source,
               std::shared_ptr<SharedDaStatus> status, std::uint16_t namespace_index,
               WorkerClock& clock, PublicationSink& subscriptions, WorkerLog& log)
    : state_(std::move(config), std::move(requests), std::move(source), std::move(status),
             namespace_index),
      clock_(clock),
      subscriptions_(subscriptions),
      log_(log) {
  // At least one band exists even with no rates configured, so band_for_interval's clamp to
  // band_count - 1 never underflows.
  state_.band_count = std::max<std::size_t>(state_.config.sampling_rates_ms.size(), 1);
  const Instant start = clock_.now();
  state_.bands.resize(state_.band_count);
  for (auto& band : state_.bands) band.last_poll = start;
}

std::uint32_t Worker::band_rate_ms(std::size_t band) const {
  const auto& rates = state_.config.sampling_rates_ms;
  // With rates {250, 1000}: band 1 gives 1000, band 5 falls back to 250, and an empty list gives
  // 1000.
  const std::uint32_t rate = band < rates.size() ? rates[band] : rates.empty() ? 1000 : rates[0];
  return std::max<std::uint32_t>(rate, 1);
}

opcua::NodeId Worker::item_node(std::string_view item_id) const {
  return opcua::NodeId(state_.namespace_index, item_id);
}

}  // namespace korvo
