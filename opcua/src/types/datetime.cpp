#include "opcua/datetime.h"

#include <algorithm>

#include <fmt/format.h>

namespace opcua {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kTicksPerDay = DateTime::kTicksPerSecond * 86400;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Days from 1601-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_since_1601(int y, unsigned m, unsigned d) {
  const sys_days date = std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d);
  const sys_days epoch = std::chrono::year(1601) / std::chrono::January / 1;
  return (date - epoch).count();
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Sum and product that stop at the signed 64-bit limits instead of wrapping.
// The terms added to a stopped one here are far smaller than the limits, so
// a stopped result stays out of range as the exact one is.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

// Negative gives 0 (the null date-time).
std::int64_t saturating_ticks(std::int64_t value) {
  return std::max<std::int64_t>(value, 0);
}

}  // namespace

DateTime DateTime::now() {
  return from_system_time(std::chrono::system_clock::now());
}

DateTime DateTime::from_system_time(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floor division so that instants before 1970 do not round toward it.
  std::int64_t ticks = ns / 100;
  if (ns % 100 < 0) --ticks;
  return from_ticks(saturating_ticks(saturating_add(ticks, kUnixEpochTicks)));
}

DateTime DateTime::from_unix_milliseconds(std::int64_t ms) {
  return from_ticks(saturating_ticks(saturating_add(saturating_mul(ms, 10'000), kUnixEpochTicks)));
}

std::chrono::system_clock::time_point DateTime::to_system_time() const {
  // The system clock may count finer than 100 ns in 64 bits (nanoseconds
  // cover about 1678..2262), so clamp to what it can hold.
  using Tick = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  using D = std::chrono::system_clock::duration;
  constexpr std::int64_t max_ticks = std::chrono::duration_cast<Tick>(D::max()).count();
  constexpr std::int64_t min_ticks = std::chrono::duration_cast<Tick>(D::min()).count();
  const std::int64_t t = std::clamp(ticks_ - kUnixEpochTicks, min_ticks, max_ticks);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<D>(Tick(t)));
}

std::int64_t DateTime::to_unix_milliseconds() const {
  const std::int64_t t = ticks_ - kUnixEpochTicks;
  std::int64_t ms = t / 10'000;
  if (t % 10'000 < 0) --ms;
  return ms;
}

std::string DateTime::to_string() const {
  const std::int64_t day_count = ticks_ / kTicksPerDay;
  const std::int64_t in_day = ticks_ % kTicksPerDay;
  const sys_days epoch = std::chrono::year(1601) / std::chrono::January / 1;
  const std::chrono::year_month_day ymd(epoch + days(day_count));
  const std::int64_t seconds = in_day / kTicksPerSecond;
  const std::int64_t millis = (in_day % kTicksPerSecond) / 10'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), seconds / 3600, seconds / 60 % 60,
                     seconds % 60, millis);
}

namespace {

bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<DateTime> DateTime::parse(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t fraction_ticks = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 1'000'000;  // ticks per first fraction digit
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction_ticks += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // 60 is a leap second; UA time has none, so it folds onto the next second.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t seconds_of_day =
      std::int64_t(hour) * 3600 + minute * 60 + second - offset_minutes * 60;
  const std::int64_t ticks =
      saturating_add(saturating_mul(days_since_1601(year, month, day), kTicksPerDay),
                     seconds_of_day * kTicksPerSecond + fraction_ticks);
  return from_ticks(saturating_ticks(ticks));
}

}  // namespace opcua
