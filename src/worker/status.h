#pragma once

// The shared status record behind the diagnostics variables "@diag/{}".
// Written only by the DA worker (exclusive lock), read by the node manager
// (shared lock). The field names are the variables' names.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "opcua/builtin_type.h"
#include "opcua/datetime.h"
#include "opcua/variant.h"

namespace korvo {

struct DaStatus {
  std::string DaServer;
  bool Connected = false;
  std::string ServerState = "Unknown";
  std::string VendorInfo;
  bool WritesEnabled = false;
  std::string SamplingRatesMs;
  std::uint64_t BrowseCacheSeconds = 0;  // published as UInt32 (the low 32 bits)
  std::string ReadMode;
  std::uint32_t KnownItems = 0;
  std::uint32_t ActiveItems = 0;
  bool LimpMode = false;
  std::uint32_t DeviceReadItems = 0;
  std::uint32_t ItemsGood = 0;
  std::uint64_t PollCount = 0;
  double LastPollDurationMs = 0;
  opcua::DateTime LastPollTime;
  std::uint32_t LastPollBandMs = 0;
  std::uint32_t LastPollItems = 0;
  std::uint32_t LastPollCalls = 0;
  double LastPollSlowestCallMs = 0;
  std::string LastPollSlowestItem;
  std::uint64_t PollOverruns = 0;
  std::uint64_t DeviceReads = 0;
  double DeviceReadMsPerItem = 0;
  std::uint32_t RequestsWaiting = 0;
  double LastRequestWaitMs = 0;
  double RequestWaitMaxMs = 0;
  std::uint64_t RequestsSkipped = 0;
  std::string LastError;

  friend bool operator==(const DaStatus&, const DaStatus&) = default;
};

// The initial record: the label, the fixed [da] settings, and `now` as the
// last poll time.
DaStatus new_da_status(const DaConfig& da, std::string label,
                       opcua::DateTime now = opcua::DateTime::now());

// One diagnostics variable: its name, built-in type and value.
struct DiagValue {
  std::string_view name;
  opcua::BuiltinType type;
  opcua::Variant value;
};

// The 29 diagnostics variables in their fixed order.
std::vector<DiagValue> da_status_values(const DaStatus& status);
// The one of them called `name`; nullopt for no such name.
std::optional<DiagValue> da_status_value(const DaStatus& status, std::string_view name);

// The record behind its read-write lock. Hold the lock only for stores or
// for copying values out, never across a DA call or a publication.
class SharedDaStatus {
 public:
  explicit SharedDaStatus(DaStatus initial) : status_(std::move(initial)) {}

  // Runs `f` on the record under the exclusive lock.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(status_);
  }
  // Runs `f` on the record under the shared lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const DaStatus&>(status_));
  }
  DaStatus snapshot() const {
    return read([](const DaStatus& s) { return s; });
  }

 private:
  mutable std::shared_mutex mutex_;
  DaStatus status_;
};

// A duration in the status record's unit: seconds x 1000 + nanoseconds / 1e6.
template <class Rep, class Period>
double duration_ms(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace korvo
