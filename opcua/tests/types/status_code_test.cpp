/*
 * Checks StatusCode: its text form, its severity tests, the decoding of its bit fields and the
 * table of named codes.
 */
#include <gtest/gtest.h>

#include "opcua/status_codes.h"

namespace opcua {
namespace {

TEST(StatusCode, Text) {
  // The cases show the layout. The top two bits give severity (01 uncertain, 10 or 11 bad) and the
  // next twelve give the sub code. 0x0400 marks the DataValue info type, under which 0x0100,
  // 0x0200 and both together give limit low, high and constant. Low bits carry flags such as
  // 0x0080 for overflow. An unknown sub code prints the whole code in hex, and limit bits without
  // the info type print as a hex remainder.
  const struct {
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {0x00000000, "Good (0)"},
      {0x800A0000, "BadTimeout (2148139008)"},
      {0x00960000, "GoodLocalOverride (9830400)"},
      {0x40940600, "UncertainEngineeringUnitsExceeded, LimitHigh (1083442688)"},
      {0x808D0500, "BadOutOfService, LimitLow (2156725504)"},
      {0x80000600, "Bad, LimitHigh (2147485184)"},
      {0x40900700, "UncertainLastUsableValue, LimitConstant (1083180800)"},
      {0x00000480, "Good, Overflow (1152)"},
      {0x0000C000, "Good, StructureChanged, SemanticsChanged (49152)"},
      {0x0000041D,
       "Good, HistorianCalculated, HistorianPartial, HistorianExtraData, "
       "HistorianMultiValue (1053)"},
      // Limit bits without the DataValue info type mean nothing: shown raw.
      {0x80000200, "Bad, 0x0200 (2147484160)"},
      {0x80AB1234, "BadInvalidArgument, 0x1234 (2158694964)"},
      {0x12340000, "0x12340000 (305397760)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusCode(c.code).to_string(), c.text);
}

TEST(StatusCode, SeverityAndBits) {
  EXPECT_TRUE(status::Good.is_good());
  EXPECT_TRUE(StatusCode(0x3FFFFFFF).is_good());
  EXPECT_TRUE(StatusCode(0x40000000).is_uncertain());
  EXPECT_TRUE(StatusCode(0x80000000).is_bad());
  EXPECT_TRUE(StatusCode(0xC0000000).is_bad());
  // 0x40940600 splits into sub code 0x094 and, with the DataValue info type set, limit high;
  // removing the info bits leaves the plain named code.
  const StatusCode s(0x40940600);
  EXPECT_EQ(s.without_info_bits(), status::UncertainEngineeringUnitsExceeded);
  EXPECT_EQ(s.limit(), StatusCode::kLimitHigh);
  EXPECT_EQ(s.sub_code(), 0x094);
  EXPECT_EQ(s.name(), "UncertainEngineeringUnitsExceeded");
  EXPECT_EQ(StatusCode(0x00000200).limit(), 0u);  // no DataValue info type
}

TEST(StatusCode, TableMatchesKnownValues) {
  EXPECT_EQ(status::BadNodeIdUnknown.code(), 0x80340000u);
  EXPECT_EQ(status::BadEncodingLimitsExceeded.code(), 0x80080000u);
  EXPECT_EQ(status::BadDecodingError.code(), 0x80070000u);
  EXPECT_EQ(status::UncertainSubNormal.code(), 0x40950000u);
  StatusCode found;
  ASSERT_TRUE(status_code_from_name("BadSensorFailure", found));
  EXPECT_EQ(found.code(), 0x808C0000u);
  EXPECT_FALSE(status_code_from_name("BadNoSuchThing", found));
}

}  // namespace
}  // namespace opcua
