/*
 * Checks DateTime, which counts 100-nanosecond ticks from 1601-01-01 UTC. The tests cover clamping
 * of out-of-range tick and Unix-millisecond inputs, ISO 8601 parsing with zone offsets, formatting
 * to milliseconds in UTC, and round trips through the system clock.
 */
#include <limits>

#include <gtest/gtest.h>

#include "opcua/datetime.h"

namespace opcua {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Negative ticks and times before 1601 become the null DateTime rather than failing, and values
// past the Int64 range saturate at its maximum instead of overflowing.
TEST(DateTime, TicksAreClampedAtBothEnds) {
  EXPECT_TRUE(DateTime::from_ticks(-1).is_null());
  EXPECT_EQ(DateTime::from_ticks(kMax).ticks(), kMax);
  EXPECT_TRUE(DateTime::from_unix_milliseconds(-11644473600001).is_null());  // before 1601
  EXPECT_EQ(DateTime::from_unix_milliseconds(std::numeric_limits<std::int64_t>::max()).ticks(),
            kMax);
  EXPECT_EQ(DateTime::from_unix_milliseconds(0).ticks(), DateTime::kUnixEpochTicks);
  EXPECT_EQ(DateTime::from_unix_milliseconds(1).to_unix_milliseconds(), 1);
}

TEST(DateTime, FormatAndParse) {
  const struct {
    const char* text;
    std::int64_t ticks;  // -1: parse fails
    const char* formatted;
  } cases[] = {
      {"1601-01-01T00:00:00Z", 0, "1601-01-01T00:00:00.000Z"},
      {"1970-01-01T00:00:00Z", DateTime::kUnixEpochTicks, "1970-01-01T00:00:00.000Z"},
      {"2024-05-06T07:08:09.123Z", 133594528891230000, "2024-05-06T07:08:09.123Z"},
      {"2024-05-06T07:08:09.1239999Z", 133594528891239999, "2024-05-06T07:08:09.123Z"},
      {"2024-05-06T07:08:09.12399999999Z", 133594528891239999, "2024-05-06T07:08:09.123Z"},
      {"2024-05-06t07:08:09z", 133594528890000000, "2024-05-06T07:08:09.000Z"},
      {"2024-05-06 09:08:09+02:00", 133594528890000000, "2024-05-06T07:08:09.000Z"},
      {"2024-05-06T06:38:09-00:30", 133594528890000000, "2024-05-06T07:08:09.000Z"},
      {"2024-02-29T00:00:00Z", 133536384000000000, "2024-02-29T00:00:00.000Z"},
      {"1600-12-31T23:59:59Z", 0, "1601-01-01T00:00:00.000Z"},  // before 1601: null
      {"9999-12-31T23:59:59.999Z", 2650467743999990000, "9999-12-31T23:59:59.999Z"},
      {"2023-02-29T00:00:00Z", -1, nullptr},
      {"2024-13-01T00:00:00Z", -1, nullptr},
      {"2024-05-06T24:00:00Z", -1, nullptr},
      {"2024-05-06T07:08:09", -1, nullptr},  // no zone
      {"2024-05-06T07:08:09.Z", -1, nullptr},
      {"2024-05-06T07:08:09Zjunk", -1, nullptr},
      {"2024-5-06T07:08:09Z", -1, nullptr},
      {"", -1, nullptr},
  };
  // A row with negative ticks must fail to parse. Otherwise the ticks are compared exactly while
  // the text keeps three fractional digits, truncated, so .1239999 prints as .123. Digits past the
  // seventh are dropped, and an offset is subtracted, so 09:08:09+02:00 lands on 07:08:09Z.
  for (const auto& c : cases) {
    auto parsed = DateTime::parse(c.text);
    if (c.ticks < 0) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->ticks(), c.ticks) << c.text;
    EXPECT_EQ(parsed->to_string(), c.formatted) << c.text;
  }
  // The largest value formats (a five-digit year) and system time conversion saturates.
  EXPECT_EQ(DateTime::max().to_string(), "30828-09-14T02:48:05.477Z");
  // Converting the maximum to system time must clamp rather than wrap, so it equals converting the
  // system clock's own maximum back.
  EXPECT_EQ(DateTime::from_system_time(DateTime::max().to_system_time()),
            DateTime::from_system_time(std::chrono::system_clock::time_point::max()));
}

TEST(DateTime, NowIsRecent) {
  // 2020-01-01 as a lower bound is enough to catch a wrong epoch.
  EXPECT_GT(DateTime::now(), DateTime::parse("2020-01-01T00:00:00Z").value());
  const auto t = DateTime::parse("2024-05-06T07:08:09.123Z").value();
  // The round trip through system time must keep the millisecond fraction exactly.
  EXPECT_EQ(DateTime::from_system_time(t.to_system_time()), t);
}

}  // namespace
}  // namespace opcua
