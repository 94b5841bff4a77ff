#pragma once

// A small DER reader and writer (ITU-T X.690) for the certificate, CRL and
// key structures the CNG backend reads and writes itself: CNG has the RSA
// arithmetic but no X.509 or PKCS#8 encoder of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"

namespace opcua::crypto::der {

enum Tag : std::uint8_t {
  kBoolean = 0x01,
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kOid = 0x06,
  kUtf8String = 0x0C,
  kPrintableString = 0x13,
  kT61String = 0x14,
  kIa5String = 0x16,
  kUtcTime = 0x17,
  kGeneralizedTime = 0x18,
  kBmpString = 0x1E,
  kSequence = 0x30,
  kSet = 0x31,
};

// Context-specific tags: [n] constructed (EXPLICIT) and primitive.
constexpr std::uint8_t explicit_tag(unsigned n) {
  return static_cast<std::uint8_t>(0xA0 | n);
}
constexpr std::uint8_t implicit_tag(unsigned n) {
  return static_cast<std::uint8_t>(0x80 | n);
}

// One element: its tag, its content and the whole encoding.
struct Element {
  std::uint8_t tag = 0;
  ByteView content;
  ByteView whole;
};

// Reads elements one after the other from a span. Only the definite,
// minimal-length forms DER allows; anything else stops the reader.
class Reader {
 public:
  explicit Reader(ByteView data) : rest_(data) {}
  bool empty() const { return rest_.empty(); }
  bool failed() const { return failed_; }
  // The next element of any tag; nothing at the end or on bad input.
  std::optional<Element> next();
  // The next element when its tag is `tag` (the reader fails otherwise).
  std::optional<Element> expect(std::uint8_t tag);
  // The next element when its tag is `tag`; nothing and no failure otherwise.
  std::optional<Element> optional(std::uint8_t tag);
  std::optional<std::uint8_t> peek_tag() const;

 private:
  ByteView rest_;
  bool failed_ = false;
};

// The magnitude of an INTEGER's content, big-endian, with no leading zero
// bytes (nothing for a negative number).
std::optional<Bytes> unsigned_integer(ByteView content);
// The bytes of a BIT STRING with no unused bits.
std::optional<ByteView> bit_string_bytes(ByteView content);
// A UTCTime or GeneralizedTime.
std::optional<Clock::time_point> time(const Element& e);

// Writing: each returns the whole encoding.
Bytes element(std::uint8_t tag, ByteView content);
Bytes sequence(std::initializer_list<ByteView> parts);
Bytes concat(std::initializer_list<ByteView> parts);
Bytes integer(ByteView magnitude);  // a non-negative number, big-endian
Bytes small_integer(unsigned value);
Bytes bit_string(ByteView bytes, unsigned unused_bits = 0);
Bytes oid(ByteView content);
Bytes null();
Bytes boolean(bool value);
Bytes text(std::uint8_t tag, std::string_view value);
Bytes time(Clock::time_point t);  // UTCTime before 2050, GeneralizedTime from then

inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace opcua::crypto::der
