/*
 * Checks NumericRange: parsing its text syntax into a canonical form, and applying a range to
 * scalars, arrays, matrices and strings. It also checks how a DataValue and the IndexRange wrapper
 * carry the result. A range that selects nothing yields no value with BadIndexRangeNoData, and an
 * unparsable range yields BadIndexRangeInvalid.
 */
#include <gtest/gtest.h>

#include "opcua/numeric_range.h"
#include "opcua/status_codes.h"

namespace opcua {
namespace {

TEST(NumericRange, ParsesOnlyTheStandardSyntax) {
  struct Case {
    const char* text;
    const char* parsed;  // its canonical form; null: not a NumericRange
  };
  // Bounds are unsigned 32-bit decimals that may have leading zeros but no sign, space or
  // fraction. A span needs its first bound strictly below the second, so 5:5 fails, and each comma
  // adds a dimension.
  const Case cases[] = {
      {"1", "1"},
      {"0:3", "0:3"},
      {"007", "7"},
      {"1:2,0:1", "1:2,0:1"},
      {"4294967295", "4294967295"},
      {"2,3,4", "2,3,4"},
      {"", nullptr},
      {"abc", nullptr},
      {"2:1", nullptr},  // the first bound must lie below the second
      {"5:5", nullptr},
      {"-1", nullptr},
      {"+1", nullptr},
      {" 1", nullptr},
      {"1 ", nullptr},
      {"1.0", nullptr},
      {"1:", nullptr},
      {":2", nullptr},
      {"1:2:3", nullptr},
      {"1,", nullptr},
      {",1", nullptr},
      {"4294967296", nullptr},  // beyond 32 bits
  };
  for (const auto& c : cases) {
    const auto range = NumericRange::parse(c.text);
    if (c.parsed) {
      ASSERT_TRUE(range) << c.text;
      EXPECT_EQ(range->to_string(), c.parsed);
    } else {
      EXPECT_FALSE(range) << c.text;
    }
  }
}

// Wraps a vector as a one-dimensional Int32 array Variant for the table rows.
Variant ints(std::vector<std::int32_t> v) {
  return Variant::array(std::move(v));
}

TEST(NumericRange, SelectsPartsOfArraysAndTexts) {
  const auto matrix =  // 3 x 4, row by row
      *Variant::array(std::vector<std::int32_t>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23},
                      {3, 4});
  const auto names = Variant::array(std::vector<String>{"alpha", "be", "gamma"});
  struct Case {
    const char* name;
    Variant value;
    const char* range;
    std::optional<Variant> expected;  // nullopt: BadIndexRangeNoData
  };
  // An upper bound beyond the end is cut to the last element, but a lower bound beyond it selects
  // nothing. The number of ranges must equal the number of array dimensions, except that for a
  // String array one more range picks characters of each element. For example, 1,2 on {alpha, be,
  // gamma} selects be, which has no index 2, so that element comes back as a null String. String
  // and ByteString scalars are ranged by character or byte.
  const Case cases[] = {
      {"one element", ints({5, 6, 7}), "1", ints({6})},
      {"a span", ints({5, 6, 7, 8}), "1:2", ints({6, 7})},
      {"upper bound beyond: partial", ints({5, 6, 7}), "1:50", ints({6, 7})},
      {"lower bound beyond", ints({5, 6, 7}), "3", std::nullopt},
      {"span beyond", ints({5, 6, 7}), "50:60", std::nullopt},
      {"empty array", ints({}), "0", std::nullopt},
      {"too many dimensions", ints({5, 6, 7}), "0,0", std::nullopt},
      {"numeric scalar", Variant(std::int32_t{4}), "0", std::nullopt},
      {"empty value", Variant(), "0", std::nullopt},
      {"string scalar", Variant(String("abcdef")), "1:3", Variant(String("bcd"))},
      {"string scalar beyond", Variant(String("ab")), "2", std::nullopt},
      {"bytes", Variant(ByteString{1, 2, 3}), "2:9", Variant(ByteString{3})},
      {"block of a matrix", matrix, "1:2,0:1",
       *Variant::array(std::vector<std::int32_t>{10, 11, 20, 21}, {2, 2})},
      {"matrix element", matrix, "2,3", *Variant::array(std::vector<std::int32_t>{23}, {1, 1})},
      {"matrix with one dimension", matrix, "1", std::nullopt},
      {"matrix column beyond", matrix, "0,4", std::nullopt},
      {"string elements", names, "0:1", Variant::array(std::vector<String>{"alpha", "be"})},
      {"characters of string elements", names, "0:2,1:3",
       Variant::array(std::vector<String>{"lph", "e", "amm"})},
      {"an element too short", names, "1,2", Variant::array(std::vector<String>{String()})},
  };
  for (const auto& c : cases) {
    const auto range = NumericRange::parse(c.range);
    ASSERT_TRUE(range) << c.name;
    StatusCode status;
    // apply returns the selected part and reports its status through the out parameter, which both
    // branches check.
    const auto part = range->apply(c.value, status);
    if (c.expected) {
      ASSERT_TRUE(part) << c.name;
      EXPECT_EQ(status, status::Good) << c.name;
      EXPECT_EQ(*part, *c.expected) << c.name << ": " << part->to_string();
    } else {
      EXPECT_FALSE(part) << c.name << ": " << part->to_string();
      EXPECT_EQ(status, status::BadIndexRangeNoData) << c.name;
    }
  }
}

TEST(NumericRange, DataValuesKeepTheirTimestampsAndFailedReadsStayAsTheyAre) {
  DataValue value(ints({1, 2, 3}));
  value.source_timestamp = DateTime::now();
  // An out-of-range apply on a DataValue drops the value and sets BadIndexRangeNoData, but keeps
  // the source timestamp.
  const auto outside = apply_index_range(*NumericRange::parse("7"), value);
  EXPECT_FALSE(outside.value);
  EXPECT_EQ(outside.status_or_good(), status::BadIndexRangeNoData);
  EXPECT_EQ(outside.source_timestamp, value.source_timestamp);

  const auto failed = DataValue::from_status(status::BadNodeIdUnknown);
  // A DataValue that already carries a bad status passes through unchanged.
  EXPECT_EQ(apply_index_range(*NumericRange::parse("0"), failed), failed);

  // An empty IndexRange means no range and returns the value as it is.
  EXPECT_EQ(IndexRange("").apply(value), value);
  EXPECT_EQ(IndexRange("x").apply(value).status_or_good(), status::BadIndexRangeInvalid);
  EXPECT_FALSE(IndexRange("x").valid());
  EXPECT_EQ(IndexRange("2").apply(value).value, ints({3}));
}

}  // namespace
}  // namespace opcua
