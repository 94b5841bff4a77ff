/*
 * Builds the DA worker's diagnostics record and turns it into values. new_da_status fills the
 * fields fixed by the configuration. A static table pairs each diagnostics variable's name and OPC
 * UA type with a function that takes its value from a DaStatus; da_status_values and
 * da_status_value both walk that table, for all the values or for one name. refresh_server_status
 * asks the source for its state and writes the result into the shared status record.
 */
#include "worker/status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>
#include <optional>
#include <span>

#include "worker/codes.h"
#include "worker/worker.h"

namespace korvo {

// Only the label, the configuration's fields and LastPollTime are set here; every other field
// keeps the DaStatus default until a refresh writes it. The rates are joined with ", ", so {500,
// 1000} becomes "500, 1000".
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

namespace {

using opcua::Variant;

// One diagnostics variable's name, type and how its value is taken from
// the record: a Read of one variable builds that one value, not all of them.
struct DiagField {
  std::string_view name;
  opcua::BuiltinType type;
  // A plain function pointer: each entry's captureless lambda converts to it, so the table needs
  // no allocation.
  Variant (*value)(const DaStatus&);
};

std::span<const DiagField> diag_fields() {
  using T = opcua::BuiltinType;
  // Built once, on the first call, and shared by every later call; the order here is the order of
  // the values da_status_values returns.
  static const DiagField fields[] = {
      {"DaServer", T::String, [](const DaStatus& s) { return Variant(s.DaServer); }},
      {"Connected", T::Boolean, [](const DaStatus& s) { return Variant(s.Connected); }},
      {"ServerState", T::String, [](const DaStatus& s) { return Variant(s.ServerState); }},
      {"VendorInfo", T::String, [](const DaStatus& s) { return Variant(s.VendorInfo); }},
      {"WritesEnabled", T::Boolean, [](const DaStatus& s) { return Variant(s.WritesEnabled); }},
      {"SamplingRatesMs", T::String, [](const DaStatus& s) { return Variant(s.SamplingRatesMs); }},
      {"BrowseCacheSeconds", T::UInt32,
       [](const DaStatus& s) { return Variant(static_cast<std::uint32_t>(s.BrowseCacheSeconds)); }},
      {"ReadMode", T::String, [](const DaStatus& s) { return Variant(s.ReadMode); }},
      {"KnownItems", T::UInt32, [](const DaStatus& s) { return Variant(s.KnownItems); }},
      {"ActiveItems", T::UInt32, [](const DaStatus& s) { return Variant(s.ActiveItems); }},
      {"LimpMode", T::Boolean, [](const DaStatus& s) { return Variant(s.LimpMode); }},
      {"DeviceReadItems", T::UInt32, [](const DaStatus& s) { return Variant(s.DeviceReadItems); }},
      {"ItemsGood", T::UInt32, [](const DaStatus& s) { return Variant(s.ItemsGood); }},
      {"PollCount", T::UInt64, [](const DaStatus& s) { return Variant(s.PollCount); }},
      {"LastPollDurationMs", T::Double,
       [](const DaStatus& s) { return Variant(s.LastPollDurationMs); }},
      {"LastPollTime", T::DateTime, [](const DaStatus& s) { return Variant(s.LastPollTime); }},
      {"LastPollBandMs", T::UInt32, [](const DaStatus& s) { return Variant(s.LastPollBandMs); }},
      {"LastPollItems", T::UInt32, [](const DaStatus& s) { return Variant(s.LastPollItems); }},
      {"LastPollCalls", T::UInt32, [](const DaStatus& s) { return Variant(s.LastPollCalls); }},
      {"LastPollSlowestCallMs", T::Double,
       [](const DaStatus& s) { return Variant(s.LastPollSlowestCallMs); }},
      {"LastPollSlowestItem", T::String,
       [](const DaStatus& s) { return Variant(s.LastPollSlowestItem); }},
      {"PollOverruns", T::UInt64, [](const DaStatus& s) { return Variant(s.PollOverruns); }},
      {"DeviceReads", T::UInt64, [](const DaStatus& s) { return Variant(s.DeviceReads); }},
      {"DeviceReadMsPerItem", T::Double,
       [](const DaStatus& s) { return Variant(s.DeviceReadMsPerItem); }},
      {"RequestsWaiting", T::UInt32, [](const DaStatus& s) { return Variant(s.RequestsWaiting); }},
      {"LastRequestWaitMs", T::Double,
       [](const DaStatus& s) { return Variant(s.LastRequestWaitMs); }},
      {"RequestWaitMaxMs", T::Double,
       [](const DaStatus& s) { return Variant(s.RequestWaitMaxMs); }},
      {"RequestsSkipped", T::UInt64, [](const DaStatus& s) { return Variant(s.RequestsSkipped); }},
      {"LastError", T::String, [](const DaStatus& s) { return Variant(s.LastError); }},
  };
  // The count of entries is fixed at 29, so adding or removing a variable without updating this
  // line fails the build.
  static_assert(std::size(fields) == 29);
  return fields;
}

}  // namespace

std::vector<DiagValue> da_status_values(const DaStatus& s) {
  std::vector<DiagValue> out;
  out.reserve(diag_fields().size());
  // Each entry's value is built from the same record, so all the values come from one snapshot of
  // it.
  for (const DiagField& f : diag_fields()) out.push_back({f.name, f.type, f.value(s)});
  return out;
}

// A linear search that returns the first entry with this exact name; a name not in the table gives
// nullopt.
std::optional<DiagValue> da_status_value(const DaStatus& s, std::string_view name) {
  for (const DiagField& f : diag_fields()) {
    if (f.name == name) return DiagValue{f.name, f.type, f.value(s)};
  }
  return std::nullopt;
}

void Worker::refresh_server_status() {
  // The time is recorded before the call, so a failed GetStatus also waits out refresh_status's
  // interval of more than 9 seconds before it is tried again.
  state_.last_status_check = clock_.now();
  auto result = state_.source->get_status();
  if (result) {
    const auto text = server_state_text(result->server_state);
    state_.status->write([&](DaStatus& s) {
      s.ServerState = std::string(text);
      s.VendorInfo = result->vendor_info;
    });
  } else {
    // On failure the state text carries the error message, and the vendor text is cleared so that
    // an earlier answer does not stay beside the failure.
    auto text = fmt::format("GetStatus failed: {}", result.error().message());
    state_.status->write([&](DaStatus& s) {
      s.ServerState = std::move(text);
      s.VendorInfo.clear();
    });
  }
}

}  // namespace korvo
