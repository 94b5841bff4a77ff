/*
 * Checks the conversion of a Variant to another builtin type against one table. Each row gives a
 * source value, a target type, and either the expected result or an empty Variant when the cast
 * must fail. The rows cover identity, Boolean and numeric conversions, range checks at the 64-bit
 * limits, rounding of reals, and string parsing and formatting. They also cover DateTime text and
 * a few non-numeric types. A mismatch is reported with the source text, the target type name and
 * what the cast actually returned.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "opcua/types.h"

namespace opcua {
namespace {

using BT = BuiltinType;

TEST(Cast, Table) {
  // The NaN rows pass only because Variant equality compares floats by their bits, so a NaN result
  // equals the expected NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An empty Variant serves as the expected result of every failing row, so failures and successes
  // are checked by the same equality.
  const Variant fail;
  struct Case {
    Variant from;
    BT to;
    Variant expected;  // empty: the cast fails
  };
  // Doubles near 2^63 lie 2048 apart, so -0x1p63 - 2048 is the nearest double below the Int64
  // minimum and must fail, while -0x1p63 itself converts exactly. 0x1p63 is one past the Int64
  // maximum yet fits UInt64. Reals round half away from zero, so 255.5 becomes 256 and leaves the
  // Byte range while 255.4 gives 255. Strings are parsed with no leading space or trailing text,
  // and both an empty and a null String fail.
  const Case cases[] = {
      // Same type passes unchanged (NaN too).
      {Variant(nan), BT::Double, Variant(nan)},
      {Variant("x"), BT::String, Variant("x")},
      // Boolean <-> numbers.
      {Variant(true), BT::Int32, Variant(1)},
      {Variant(false), BT::Double, Variant(0.0)},
      {Variant(std::int16_t{0}), BT::Boolean, Variant(false)},
      {Variant(-3), BT::Boolean, Variant(true)},
      {Variant(0.25), BT::Boolean, Variant(true)},
      {Variant(nan), BT::Boolean, fail},
      // Narrowing only in range.
      {Variant(127), BT::SByte, Variant(std::int8_t{127})},
      {Variant(128), BT::SByte, fail},
      {Variant(-1), BT::Byte, fail},
      {Variant(-1), BT::UInt64, fail},
      {Variant(std::uint64_t{18446744073709551615ull}), BT::Int64, fail},
      {Variant(std::uint64_t{18446744073709551615ull}), BT::Double,
       Variant(18446744073709551615.0)},
      {Variant(std::int64_t{-32768}), BT::Int16, Variant(std::int16_t{-32768})},
      // The 64-bit limits, from integers and reals.
      {Variant(std::numeric_limits<std::int64_t>::min()), BT::UInt64, fail},
      {Variant(std::numeric_limits<std::int64_t>::min()), BT::Double, Variant(-0x1p63)},
      {Variant(std::numeric_limits<std::int64_t>::min()), BT::String,
       Variant("-9223372036854775808")},
      {Variant(-0x1p63), BT::Int64, Variant(std::numeric_limits<std::int64_t>::min())},
      {Variant(-0x1p63 - 2048), BT::Int64, fail},
      {Variant(0x1p63), BT::Int64, fail},
      {Variant(0x1p63), BT::UInt64, Variant(std::uint64_t{1} << 63)},
      {Variant(0x1p64), BT::UInt64, fail},
      {Variant(std::int64_t{-32769}), BT::Int16, fail},
      // Reals to integers round half away from zero.
      {Variant(2.5), BT::Int32, Variant(3)},
      {Variant(-2.5), BT::Int32, Variant(-3)},
      {Variant(2.4999), BT::Int32, Variant(2)},
      {Variant(-0.5f), BT::Int16, Variant(std::int16_t{-1})},
      {Variant(255.4), BT::Byte, Variant(std::uint8_t{255})},
      {Variant(255.5), BT::Byte, fail},
      {Variant(nan), BT::Int32, fail},
      {Variant(std::numeric_limits<double>::infinity()), BT::Int64, fail},
      {Variant(1e300), BT::UInt64, fail},
      {Variant(1e300), BT::Float, fail},
      {Variant(std::numeric_limits<double>::infinity()), BT::Float,
       Variant(std::numeric_limits<float>::infinity())},
      {Variant(1.5), BT::Float, Variant(1.5f)},
      // String <-> numbers and Boolean.
      {Variant("42"), BT::Int16, Variant(std::int16_t{42})},
      {Variant("+42"), BT::UInt32, Variant(42u)},
      {Variant("-42"), BT::UInt32, fail},
      {Variant("70000"), BT::Int16, fail},
      {Variant("2.5"), BT::Int32, Variant(3)},
      {Variant("1e3"), BT::Double, Variant(1000.0)},
      {Variant(" 1"), BT::Int32, fail},
      {Variant("1x"), BT::Double, fail},
      {Variant(""), BT::Int32, fail},
      {Variant(String()), BT::Int32, fail},
      {Variant("TRUE"), BT::Boolean, Variant(true)},
      {Variant("0"), BT::Boolean, Variant(false)},
      {Variant("yes"), BT::Boolean, fail},
      {Variant(true), BT::String, Variant("true")},
      {Variant(-17), BT::String, Variant("-17")},
      {Variant(0.1), BT::String, Variant("0.1")},
      {Variant(0.1f), BT::String, Variant("0.1")},
      {Variant(std::uint64_t{18446744073709551615ull}), BT::String,
       Variant("18446744073709551615")},
      // String <-> DateTime.
      {Variant("2024-05-06T07:08:09.123Z"), BT::DateTime,
       Variant(DateTime::parse("2024-05-06T07:08:09.123Z").value())},
      {Variant(DateTime::parse("2024-05-06T07:08:09.123Z").value()), BT::String,
       Variant("2024-05-06T07:08:09.123Z")},
      {Variant("yesterday"), BT::DateTime, fail},
      // Others.
      {Variant("ns=2;s=A"), BT::NodeId, Variant(NodeId(2, "A"))},
      {Variant(LocalizedText("en", "T")), BT::String, Variant("T")},
      {Variant(StatusCode(0x80000000u)), BT::UInt32, Variant(0x80000000u)},
      {Variant(DateTime::from_ticks(1)), BT::Int64, fail},
      {Variant(1), BT::DateTime, fail},
      {Variant(ByteString{1}), BT::String, fail},
      {Variant(1), BT::Variant, fail},
      {Variant(), BT::Int32, fail},
      {Variant::array(std::vector<std::int32_t>{1}), BT::Int32, fail},
  };
  // On a mismatch the cast runs a second time, only to print what it actually returned.
  for (const auto& c : cases) {
    EXPECT_EQ(cast(c.from, c.to), c.expected)
        << c.from.to_string() << " -> " << builtin_type_name(c.to) << " gave "
        << cast(c.from, c.to).to_string();
  }
}

}  // namespace
}  // namespace opcua
