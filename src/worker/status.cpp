#include "worker/status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "worker/codes.h"
#include "worker/worker.h"

namespace korvo {

DaStatus new_da_status(const DaConfig& da, std::string label, opcua::DateTime now) {
  DaStatus s;
  s.DaServer = std::move(label);
  s.WritesEnabled = da.allow_writes;
  s.SamplingRatesMs = fmt::format("{}", fmt::join(da.sampling_rates_ms, ", "));
  s.BrowseCacheSeconds = da.browse_cache_s;
  s.ReadMode = std::string(to_string(da.read_mode));
  s.LastPollTime = now;
  return s;
}

std::vector<DiagValue> da_status_values(const DaStatus& s) {
  using T = opcua::BuiltinType;
  auto text = [](const std::string& v) { return opcua::Variant(v); };
  return {
      {"DaServer", T::String, text(s.DaServer)},
      {"Connected", T::Boolean, s.Connected},
      {"ServerState", T::String, text(s.ServerState)},
      {"VendorInfo", T::String, text(s.VendorInfo)},
      {"WritesEnabled", T::Boolean, s.WritesEnabled},
      {"SamplingRatesMs", T::String, text(s.SamplingRatesMs)},
      {"BrowseCacheSeconds", T::UInt32, static_cast<std::uint32_t>(s.BrowseCacheSeconds)},
      {"ReadMode", T::String, text(s.ReadMode)},
      {"KnownItems", T::UInt32, s.KnownItems},
      {"ActiveItems", T::UInt32, s.ActiveItems},
      {"LimpMode", T::Boolean, s.LimpMode},
      {"DeviceReadItems", T::UInt32, s.DeviceReadItems},
      {"ItemsGood", T::UInt32, s.ItemsGood},
      {"PollCount", T::UInt64, s.PollCount},
      {"LastPollDurationMs", T::Double, s.LastPollDurationMs},
      {"LastPollTime", T::DateTime, s.LastPollTime},
      {"LastPollBandMs", T::UInt32, s.LastPollBandMs},
      {"LastPollItems", T::UInt32, s.LastPollItems},
      {"LastPollCalls", T::UInt32, s.LastPollCalls},
      {"LastPollSlowestCallMs", T::Double, s.LastPollSlowestCallMs},
      {"LastPollSlowestItem", T::String, text(s.LastPollSlowestItem)},
      {"PollOverruns", T::UInt64, s.PollOverruns},
      {"DeviceReads", T::UInt64, s.DeviceReads},
      {"DeviceReadMsPerItem", T::Double, s.DeviceReadMsPerItem},
      {"RequestsWaiting", T::UInt32, s.RequestsWaiting},
      {"LastRequestWaitMs", T::Double, s.LastRequestWaitMs},
      {"RequestWaitMaxMs", T::Double, s.RequestWaitMaxMs},
      {"RequestsSkipped", T::UInt64, s.RequestsSkipped},
      {"LastError", T::String, text(s.LastError)},
  };
}

void Worker::refresh_server_status() {
  state_.last_status_check = clock_.now();
  auto result = state_.source->get_status();
  if (result) {
    const auto text = server_state_text(result->server_state);
    state_.status->write([&](DaStatus& s) {
      s.ServerState = std::string(text);
      s.VendorInfo = result->vendor_info;
    });
  } else {
    auto text = fmt::format("GetStatus failed: {}", result.error().message());
    state_.status->write([&](DaStatus& s) {
      s.ServerState = std::move(text);
      s.VendorInfo.clear();
    });
  }
}

}  // namespace korvo
