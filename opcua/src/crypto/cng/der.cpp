// The DER reader and writer of the CNG backend.

#include "crypto/cng/der.h"

#include <cstdio>

namespace opcua::crypto::der {

// Reads a tag byte and a length byte. If the length byte's top bit is set, its low seven bits give
// how many big-endian length bytes follow. For example, 30 82 01 00 gives count 2, length 256 and
// a header of 4 bytes. Only the shortest length form is accepted.
std::optional<Element> Reader::next() {
  if (failed_ || rest_.size() < 2) {
    // A single leftover byte cannot hold a header, so it marks the input bad. An empty rest is a
    // clean end that leaves failed() false.
    if (!rest_.empty()) failed_ = true;
    return std::nullopt;
  }
  const std::uint8_t tag = rest_[0];
  // High tag numbers (low five bits all set) never occur in what we read.
  if ((tag & 0x1F) == 0x1F) {
    failed_ = true;
    return std::nullopt;
  }
  std::size_t length = rest_[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    // A count of zero is the indefinite form, which DER forbids. A zero first length byte would be
    // a padded, non-minimal length. More than four length bytes is refused outright.
    if (count == 0 || count > 4 || rest_.size() < 2 + count || rest_[2] == 0) {
      failed_ = true;
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
    if (length < 0x80) {  // not the shortest form
      failed_ = true;
      return std::nullopt;
    }
    header += count;
  }
  // The check above guarantees header <= rest_.size(), so this subtraction cannot wrap, and the
  // comparison also catches a huge length.
  if (rest_.size() - header < length) {
    failed_ = true;
    return std::nullopt;
  }
  // whole covers header and content together, so callers can reuse the exact encoded bytes of an
  // element.
  Element e{tag, rest_.subspan(header, length), rest_.first(header + length)};
  rest_ = rest_.subspan(header + length);
  return e;
}

// At a clean end of input, next() returns nothing without failing, so expect() then returns
// nothing while failed() stays false. Callers must check the optional and not only failed().
std::optional<Element> Reader::expect(std::uint8_t tag) {
  auto e = next();
  if (e && e->tag != tag) {
    failed_ = true;
    return std::nullopt;
  }
  return e;
}

std::optional<std::uint8_t> Reader::peek_tag() const {
  if (failed_ || rest_.empty()) return std::nullopt;
  return rest_[0];
}

// When the reader has failed or is empty, peek_tag() is empty and never equals tag, so nothing is
// read. A matching tag with a malformed header still fails inside next().
std::optional<Element> Reader::optional(std::uint8_t tag) {
  if (peek_tag() != tag) return std::nullopt;
  return next();
}

// A set top bit means a negative number, which is refused. Leading zero bytes are stripped, but
// the last byte is always kept. For example, 00 80 gives {80}, and 00 alone gives an empty result
// for zero.
std::optional<Bytes> unsigned_integer(ByteView content) {
  if (content.empty() || (content[0] & 0x80)) return std::nullopt;
  std::size_t i = 0;
  while (i + 1 < content.size() && content[i] == 0) ++i;
  if (content.size() - i == 1 && content[i] == 0) return Bytes{};
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(i), content.end());
}

// The first content byte is the count of unused bits in the last byte, and only zero is accepted.
std::optional<ByteView> bit_string_bytes(ByteView content) {
  if (content.empty() || content[0] != 0) return std::nullopt;
  return content.subspan(1);
}

// digits() consumes n ASCII digits at pos and advances pos only on success. Only whole seconds
// ending in Z are accepted, so fractions and zone offsets fail the end check below.
std::optional<Clock::time_point> time(const Element& e) {
  std::string s(e.content.begin(), e.content.end());
  int year = 0;
  std::size_t pos = 0;
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  };
  if (e.tag == kUtcTime) {
    auto y = digits(2);
    if (!y) return std::nullopt;
    // For example, 49 becomes 2049 and 50 becomes 1950.
    year = *y < 50 ? 2000 + *y : 1900 + *y;  // RFC 5280, 4.1.2.5.1
  } else if (e.tag == kGeneralizedTime) {
    auto y = digits(4);
    if (!y) return std::nullopt;
    year = *y;
  } else {
    return std::nullopt;
  }
  auto mon = digits(2), day = digits(2), hour = digits(2), min = digits(2), sec = digits(2);
  if (!mon || !day || !hour || !min || !sec || pos + 1 != s.size() || s[pos] != 'Z')
    return std::nullopt;
  // A second of 60 is let through for a leap second and simply counts as the next minute's first
  // second.
  if (*mon < 1 || *mon > 12 || *day < 1 || *hour > 23 || *min > 59 || *sec > 60)
    return std::nullopt;
  // A day the month does not have is refused, not carried into the next month.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (*day > kDays[*mon - 1] + (*mon == 2 && leap ? 1 : 0)) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), as time zones play no
  // part: every time in a certificate is UTC.
  const int y = year - (*mon <= 2 ? 1 : 0);
  // Years are counted from March, so February's leap day falls at the end of the year. era is a
  // 400-year cycle, floored for negative years. For example, 1970-01-01 gives y=1969, era=4,
  // yoe=369, doy=306, doe=135080 and days=0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int m = *mon;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  const long long seconds = days * 86400 + *hour * 3600 + *min * 60 + *sec;
  // The clock's range ends in 2262 (nanoseconds in 64 bits); later times,
  // such as RFC 5280's 99991231235959Z for "no expiry", are its end.
  constexpr long long limit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  // Times beyond the clock's range clamp to its ends rather than overflow the nanosecond count.
  if (seconds >= limit) return Clock::time_point::max();
  if (seconds <= -limit) return Clock::time_point::min();
  return Clock::time_point(std::chrono::seconds(seconds));
}

// Lengths under 128 use one byte. Longer ones use the long form with only as many big-endian bytes
// as the length needs. For example, 300 is written as 82 01 2C.
Bytes element(std::uint8_t tag, ByteView content) {
  Bytes out;
  out.reserve(content.size() + 6);
  out.push_back(tag);
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t buf[4];
    int count = 0;
    for (std::size_t v = n; v != 0; v >>= 8) buf[count++] = static_cast<std::uint8_t>(v & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    for (int i = count - 1; i >= 0; --i) out.push_back(buf[i]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes sequence(std::initializer_list<ByteView> parts) {
  return element(kSequence, concat(parts));
}

// Leading zeros are stripped. A single zero byte is then added if the top bit is set, which would
// otherwise read as negative, or if nothing is left, since zero still needs one content byte. For
// example, 00 00 FF is written as content 00 FF.
Bytes integer(ByteView magnitude) {
  std::size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  Bytes content;
  if (i == magnitude.size() || (magnitude[i] & 0x80)) content.push_back(0);
  content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(i),
                 magnitude.end());
  return element(kInteger, content);
}

// The value is written as four big-endian bytes that integer() trims. For example, 5 becomes 02 01
// 05.
Bytes small_integer(unsigned value) {
  Bytes m;
  for (int shift = 24; shift >= 0; shift -= 8)
    m.push_back(static_cast<std::uint8_t>(value >> shift));
  return integer(m);
}

Bytes bit_string(ByteView bytes, unsigned unused_bits) {
  Bytes content{static_cast<std::uint8_t>(unused_bits)};
  content.insert(content.end(), bytes.begin(), bytes.end());
  return element(kBitString, content);
}

Bytes oid(ByteView content) {
  return element(kOid, content);
}

Bytes null() {
  return element(kNull, {});
}

// DER encodes true as 0xFF only.
Bytes boolean(bool value) {
  const std::uint8_t b = value ? 0xFF : 0x00;
  return element(kBoolean, ByteView(&b, 1));
}

Bytes text(std::uint8_t tag, std::string_view value) {
  return element(tag, view(value));
}

// Days are floored so that times before 1970 keep a non-negative time of day. For example, -1
// second gives day -1 and 86399 seconds, which is 1969-12-31 23:59:59.
Bytes time(Clock::time_point t) {
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  long long days = seconds / 86400;
  long long rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // The civil date of a day count (the inverse of the reader's formula).
  const long long z = days + 719468;
  // Day 0 traces to era 4, doe 135080, yoe 369, doy 306, mp 10, day 1 and month 1. The March-based
  // year is 1969, which is bumped to 1970 because the month is January or February.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[32];
  const int h = static_cast<int>(rem / 3600), mi = static_cast<int>(rem % 3600 / 60),
            s = static_cast<int>(rem % 60);
  // RFC 5280, 4.1.2.5: UTCTime through 2049, GeneralizedTime from 2050.
  if (year >= 1950 && year < 2050) {
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", static_cast<int>(year % 100),
                  static_cast<int>(month), static_cast<int>(day), h, mi, s);
    return text(kUtcTime, buf);
  }
  // Years before 1950 also land here, as two digits could not tell them from later years.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", static_cast<int>(year),
                static_cast<int>(month), static_cast<int>(day), h, mi, s);
  return text(kGeneralizedTime, buf);
}

}  // namespace opcua::crypto::der
