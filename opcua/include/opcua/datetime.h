#pragma once

// OPC UA DateTime: a signed 64-bit count of 100-ns ticks since
// 1601-01-01T00:00:00Z (Part 6, 5.2.2.5). Tick 0 is the null date-time.
// Negative tick counts are never kept: they become null. Conversions that
// would pass the signed 64-bit range saturate at the largest value.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace opcua {

class DateTime {
 public:
  static constexpr std::int64_t kTicksPerSecond = 10'000'000;
  // Ticks between 1601-01-01 and the Unix epoch 1970-01-01.
  static constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

  constexpr DateTime() = default;

  static constexpr DateTime from_ticks(std::int64_t ticks) {
    DateTime d;
    d.ticks_ = ticks < 0 ? 0 : ticks;
    return d;
  }
  static constexpr DateTime max() { return from_ticks(std::numeric_limits<std::int64_t>::max()); }
  static DateTime now();
  static DateTime from_system_time(std::chrono::system_clock::time_point t);
  // Milliseconds since the Unix epoch (negative allowed down to 1601).
  static DateTime from_unix_milliseconds(std::int64_t ms);

  constexpr std::int64_t ticks() const { return ticks_; }
  constexpr bool is_null() const { return ticks_ == 0; }
  std::chrono::system_clock::time_point to_system_time() const;
  // Milliseconds since the Unix epoch, rounded toward negative infinity.
  std::int64_t to_unix_milliseconds() const;

  // RFC 3339 in UTC with milliseconds: "2024-05-06T07:08:09.123Z" (truncated,
  // never rounded up into the next second).
  std::string to_string() const;
  // RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)";
  // 't', 'z' and a blank in place of 'T' are accepted. Fractions beyond
  // 100 ns are truncated. Times before 1601 give the null date-time, times
  // past the range saturate. Anything else is nullopt.
  static std::optional<DateTime> parse(std::string_view text);

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  std::int64_t ticks_ = 0;
};

}  // namespace opcua
