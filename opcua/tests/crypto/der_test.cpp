// The DER reader and writer of the CNG backend. Portable code: it runs in
// the Linux build as well, under the sanitizers. Every input is copied into
// a buffer of exactly its size, so a read past the end is a sanitizer error.

#include "crypto/cng/der.h"

#include <gtest/gtest.h>

#include <memory>

namespace opcua::crypto::der {
namespace {

using namespace std::chrono;

// An exact-size heap copy: reading one byte past it trips AddressSanitizer.
struct Exact {
  explicit Exact(const Bytes& b) : size(b.size()), data(new std::uint8_t[b.size()]) {
    std::copy(b.begin(), b.end(), data.get());
  }
  ByteView view() const { return {data.get(), size}; }
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

Bytes repeat(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

TEST(Der, ElementsRoundTripWithTheShortestLength) {
  const struct {
    std::size_t size;
    std::size_t header;
  } cases[] = {{0, 2}, {1, 2}, {127, 2}, {128, 3}, {255, 3}, {256, 4}, {65535, 4}, {65536, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes content = repeat(c.size);
    const Exact encoded(element(kOctetString, content));
    ASSERT_EQ(encoded.size, c.header + c.size);
    Reader r(encoded.view());
    auto e = r.expect(kOctetString);
    ASSERT_TRUE(e);
    EXPECT_EQ(Bytes(e->content.begin(), e->content.end()), content);
    EXPECT_EQ(e->whole.size(), encoded.size);
    EXPECT_TRUE(r.empty());
    EXPECT_FALSE(r.failed());
  }
  // A fixed vector: the rsaEncryption AlgorithmIdentifier.
  const std::uint8_t rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  EXPECT_EQ(sequence({oid(rsa), null()}), (Bytes{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00}));
  EXPECT_EQ(boolean(true), (Bytes{0x01, 0x01, 0xFF}));
}

TEST(Der, MalformedHeadersStopTheReader) {
  const struct {
    const char* what;
    Bytes data;
  } cases[] = {
      {"a lone tag", {0x04}},
      {"content shorter than its length", {0x04, 0x05, 1, 2, 3}},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
      {"long form with a leading zero", {0x04, 0x82, 0x00, 0x81, 1}},
      {"long form for a short length", {0x04, 0x81, 0x05, 1, 2, 3, 4, 5}},
      {"five length bytes", {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"length bytes cut off", {0x04, 0x83, 0x01, 0x00}},
      {"a length near 2^32", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"a high tag number", {0x1F, 0x01, 0x00}},
      {"a good element, then garbage", {0x05, 0x00, 0x04}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Exact in(c.data);
    Reader r(in.view());
    while (r.next()) {
    }
    EXPECT_TRUE(r.failed());
    // A failed reader stays failed and reads nothing more.
    EXPECT_FALSE(r.next());
    EXPECT_FALSE(r.peek_tag());
    EXPECT_FALSE(r.optional(0x04));
  }
}

TEST(Der, NestedElementsAreBoundedByTheirContainer) {
  const Exact in(sequence({small_integer(5), sequence({oid(Bytes{0x55, 0x04, 0x03}), null()}),
                           text(kUtf8String, "x")}));
  Reader r(in.view());
  auto outer = r.expect(kSequence);
  ASSERT_TRUE(outer);
  Reader s(outer->content);
  EXPECT_FALSE(s.optional(kBoolean)) << "another tag: nothing, and no failure";
  EXPECT_TRUE(s.expect(kInteger));
  auto inner = s.expect(kSequence);
  ASSERT_TRUE(inner);
  Reader i(inner->content);
  EXPECT_TRUE(i.expect(kOid));
  EXPECT_TRUE(i.expect(kNull));
  EXPECT_TRUE(i.empty());
  EXPECT_FALSE(s.expect(kPrintableString)) << "a wrong tag fails the reader";
  EXPECT_TRUE(s.failed());

  // The inner element claims six bytes; its container holds three, though
  // more bytes follow in the buffer. The reader must not take them.
  const Exact cut(Bytes{0x30, 0x05, 0x04, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
  Reader c(cut.view());
  auto seq = c.expect(kSequence);
  ASSERT_TRUE(seq);
  Reader ci(seq->content);
  EXPECT_FALSE(ci.next());
  EXPECT_TRUE(ci.failed());
  EXPECT_FALSE(c.next()) << "the outer reader's garbage after the sequence";
  EXPECT_TRUE(c.failed());
}

TEST(Der, IntegersAndBitStrings) {
  const struct {
    Bytes content;
    std::optional<Bytes> magnitude;
  } integers[] = {
      {{0x00}, Bytes{}},
      {{0x01}, Bytes{0x01}},
      {{0x00, 0x80}, Bytes{0x80}},
      {{0x00, 0x00, 0x01}, Bytes{0x01}},
      {{0x80}, std::nullopt},  // negative
      {{0xFF, 0x01}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : integers) {
    const Exact in(c.content);
    EXPECT_EQ(unsigned_integer(in.view()), c.magnitude);
  }
  // Written with the one leading zero a positive number needs, never more.
  EXPECT_EQ(integer(Bytes{0x80}), (Bytes{0x02, 0x02, 0x00, 0x80}));
  EXPECT_EQ(integer(Bytes{0x00, 0x00, 0x05}), (Bytes{0x02, 0x01, 0x05}));
  EXPECT_EQ(integer(Bytes{}), (Bytes{0x02, 0x01, 0x00}));
  EXPECT_EQ(small_integer(0), (Bytes{0x02, 0x01, 0x00}));
  EXPECT_EQ(small_integer(65537), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));

  const Exact bits(bit_string(Bytes{0xAB, 0xCD}));
  Reader r(bits.view());
  auto e = r.expect(kBitString);
  ASSERT_TRUE(e);
  auto bytes = bit_string_bytes(e->content);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), (Bytes{0xAB, 0xCD}));
  EXPECT_FALSE(bit_string_bytes(Exact(Bytes{0x03, 0xA8}).view())) << "unused bits";
  EXPECT_FALSE(bit_string_bytes(Exact(Bytes{}).view()));
}

Clock::time_point at(int y, unsigned m, unsigned d, int h, int mi, int s) {
  return sys_days(year{y} / month{m} / day{d}) + hours{h} + minutes{mi} + seconds{s};
}

TEST(Der, TimesRoundTripAndPickTheirFormByYear) {
  const struct {
    Clock::time_point t;
    std::uint8_t tag;
    const char* text;
  } cases[] = {
      {at(1970, 1, 1, 0, 0, 0), kUtcTime, "700101000000Z"},
      {at(1950, 1, 1, 0, 0, 0), kUtcTime, "500101000000Z"},
      {at(2000, 2, 29, 12, 30, 45), kUtcTime, "000229123045Z"},
      {at(2049, 12, 31, 23, 59, 59), kUtcTime, "491231235959Z"},
      {at(2050, 1, 1, 0, 0, 0), kGeneralizedTime, "20500101000000Z"},
      {at(1949, 12, 31, 23, 59, 59), kGeneralizedTime, "19491231235959Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Exact encoded(time(c.t));
    Reader r(encoded.view());
    auto e = r.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->tag, c.tag);
    EXPECT_EQ(std::string(e->content.begin(), e->content.end()), c.text);
    EXPECT_EQ(time(*e), c.t);
  }
  // Beyond the clock's range (it ends in 2262): its end, never an overflow.
  // 99991231235959Z is RFC 5280's notAfter for a certificate without expiry.
  const Exact forever(text(kGeneralizedTime, "99991231235959Z"));
  auto e = Reader(forever.view()).next();
  ASSERT_TRUE(e);
  EXPECT_EQ(time(*e), Clock::time_point::max());
  const Exact early(text(kGeneralizedTime, "00010101000000Z"));
  e = Reader(early.view()).next();
  ASSERT_TRUE(e);
  EXPECT_EQ(time(*e), Clock::time_point::min());
}

TEST(Der, MalformedTimesAreRefused) {
  const struct {
    std::uint8_t tag;
    const char* text;
  } cases[] = {
      {kUtcTime, "991231235959"},       // no Z
      {kUtcTime, "9912312359Z"},        // no seconds
      {kUtcTime, "991231235959+0100"},  // an offset
      {kUtcTime, "991231235959Z0"},
      {kUtcTime, "99123123595aZ"},
      {kUtcTime, "991331235959Z"},  // month 13
      {kUtcTime, "991200235959Z"},  // day 0
      {kUtcTime, "990230120000Z"},  // February 30
      {kUtcTime, "010229120000Z"},  // February 29 of a common year
      {kUtcTime, "990431120000Z"},  // April 31
      {kUtcTime, "991231245959Z"},  // hour 24
      {kGeneralizedTime, "991231235959Z"},
      {kUtf8String, "991231235959Z"},
      {kUtcTime, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Exact encoded(text(c.tag, c.text));
    Reader r(encoded.view());
    auto e = r.next();
    ASSERT_TRUE(e);
    EXPECT_FALSE(time(*e));
  }
}

}  // namespace
}  // namespace opcua::crypto::der
