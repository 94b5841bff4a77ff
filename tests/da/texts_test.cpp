/*
 * Pins the display texts: quality words, VARTYPE names, value_text for variants, and DaError's
 * display and debug strings. Each test is a table of inputs and expected texts, run through the
 * function under test in one loop.
 */
#include "da/texts.h"
#include "da/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "opcua/guid.h"
#include "opcua/variant.h"

namespace korvo {
namespace {

TEST(QualityText, NamesSubStatusAndLimitBits) {
  // Only the low byte counts. Bits 6-7 give Bad (00), Uncertain (01) or Good (11), bits 2-5 a
  // named substatus, and bits 0-1 the limit suffix (1 Low, 2 High, 3 Constant). An unnamed status
  // shows as hex with the limit bits cleared, so 0xE5 gives "quality 0xE4 [Low limit]" and 0x4B
  // gives 0x48.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0x00, "Bad"},
      {0x04, "Bad (Configuration Error)"},
      {0x08, "Bad (Not Connected)"},
      {0x0C, "Bad (Device Failure)"},
      {0x10, "Bad (Sensor Failure)"},
      {0x14, "Bad (Last Known Value)"},
      {0x18, "Bad (Comm Failure)"},
      {0x1C, "Bad (Out of Service)"},
      {0x20, "Bad (Waiting for Initial Data)"},
      {0x40, "Uncertain"},
      {0x44, "Uncertain (Last Usable Value)"},
      {0x50, "Uncertain (Sensor Not Accurate)"},
      {0x54, "Uncertain (EU Exceeded)"},
      {0x58, "Uncertain (Sub-Normal)"},
      {0xC0, "Good"},
      {0xD8, "Good (Local Override)"},
      {0x56, "Uncertain (EU Exceeded) [High limit]"},
      {0xC1, "Good [Low limit]"},
      {0xC3, "Good [Constant]"},
      {0x1E, "Bad (Out of Service) [High limit]"},
      {0xE4, "quality 0xE4"},
      {0xE5, "quality 0xE4 [Low limit]"},
      {0x24, "quality 0x24"},
      {0x4B, "quality 0x48 [Constant]"},
      {0x01C0, "Good"},  // the high byte is ignored
      {0xFF02, "Bad [High limit]"},
  };
  for (const auto& [q, text] : cases) EXPECT_EQ(quality_text(q), text) << q;
}

TEST(VartypeName, NamesCodesAndFlags) {
  // The low 12 bits pick the base name, shown as hex for unnamed codes such as 15 and 24. 0x2000
  // adds VT_ARRAY and 0x4000 adds VT_BYREF, in that order, while 0x1000 and 0x8000 are dropped.
  const std::pair<VarType, const char*> cases[] = {
      {0, "VT_EMPTY"},
      {1, "VT_NULL"},
      {2, "VT_I2"},
      {3, "VT_I4"},
      {4, "VT_R4"},
      {5, "VT_R8"},
      {6, "VT_CY"},
      {7, "VT_DATE"},
      {8, "VT_BSTR"},
      {9, "VT_DISPATCH"},
      {10, "VT_ERROR"},
      {11, "VT_BOOL"},
      {12, "VT_VARIANT"},
      {13, "VT_UNKNOWN"},
      {14, "VT_DECIMAL"},
      {15, "VT_0xF"},
      {16, "VT_I1"},
      {17, "VT_UI1"},
      {18, "VT_UI2"},
      {19, "VT_UI4"},
      {20, "VT_I8"},
      {21, "VT_UI8"},
      {22, "VT_INT"},
      {23, "VT_UINT"},
      {24, "VT_0x18"},
      {0x0024, "VT_0x24"},
      {0x0FFF, "VT_0xFFF"},
      {0x2008, "VT_ARRAY|VT_BSTR"},
      {0x4003, "VT_BYREF|VT_I4"},
      {0x6003, "VT_ARRAY|VT_BYREF|VT_I4"},
      {0x1003, "VT_I4"},  // other flag bits are not shown
      {0x8000, "VT_EMPTY"},
      {0x2000, "VT_ARRAY|VT_EMPTY"},
  };
  for (const auto& [vt, text] : cases) EXPECT_EQ(vartype_name(vt), text) << vt;
}

TEST(ValueText, ScalarsArraysAndOtherTypes) {
  using opcua::Variant;
  // The values 1 to 20 push the array past its display cut-off.
  std::vector<std::int32_t> twenty(20);
  std::iota(twenty.begin(), twenty.end(), 1);
  const double inf = std::numeric_limits<double>::infinity();
  // Floats print in fixed notation with the shortest digits that round-trip in their own type; any
  // lower places become zeros, so 1.2345679e9f prints 1234568000. An array of 20 shows its first
  // 16 items and then the full count. A 1 x 2 array prints flat.
  const std::pair<Variant, const char*> cases[] = {
      {Variant{}, "<empty>"},
      {true, "true"},
      {false, "false"},
      {std::int8_t{-128}, "-128"},
      {std::uint8_t{255}, "255"},
      {std::int16_t{-5}, "-5"},
      {std::uint16_t{65535}, "65535"},
      {std::int32_t{-2147483647 - 1}, "-2147483648"},
      {std::uint32_t{4294967295u}, "4294967295"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {100.0, "100"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {1e21, "1000000000000000000000"},
      {0.1f, "0.1"},  // the shortest text of the Float, not of its double
      {16777216.0f, "16777216"},
      // Large values: the shortest digits padded with zeros, never digits
      // of the binary value that the server did not send.
      {1.2345679e9f, "1234568000"},  // 1234567936 in binary
      {1e23, "100000000000000000000000"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::lowest(), "-340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {"a \u00e9", "a \u00e9"},
      {opcua::String::null(), ""},
      {opcua::DateTime::parse("2024-05-06T07:08:09.123Z").value(), "2024-05-06T07:08:09.123Z"},
      {opcua::ByteString{1, 2, 3}, "<3 bytes>"},
      {opcua::ByteString::null(), "<0 bytes>"},
      {Variant::array(std::vector<std::int32_t>{}), "[]"},
      {Variant::array(std::vector<opcua::String>{"a", "b"}), "[a, b]"},
      {Variant::array(twenty),
       "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, ... 20 items]"},
      {Variant::array(std::vector<Variant>{std::int32_t{1}, Variant{}, "x"}), "[1, <empty>, x]"},
      {Variant::array(std::vector<double>{0.5, -1}, {1, 2}).value(), "[0.5, -1]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value_text(value), text) << value.to_string();

  // Uncommon types show their diagnostic form.
  const Variant guid{opcua::Guid{}};
  // A Guid has no special form, so value_text falls back to Variant::to_string, which begins with
  // "Guid(".
  EXPECT_EQ(value_text(guid), guid.to_string());
  EXPECT_EQ(value_text(guid).rfind("Guid(", 0), 0u) << value_text(guid);
}

TEST(DaErrorText, DisplayAndDiagnosticForms) {
  struct Case {
    DaError error;
    const char* display;
    const char* debug;
  };
  // The display form is the context, then HRESULT as eight unsigned hex digits, then the text;
  // debug shows the signed value. com takes either int32 or uint32, so 0xC0040007u becomes hr
  // -1073479673. Empty text keeps the trailing space, and debug escapes quotes.
  const Case cases[] = {
      {DaError::com(std::int32_t{-2147024891}, "IOPCSyncIO::Read", "Access is denied."),
       "IOPCSyncIO::Read: HRESULT 0x80070005 Access is denied.",
       R"~(Com { hr: -2147024891, context: "IOPCSyncIO::Read", text: "Access is denied." })~"},
      {DaError::com(0xC0040007u, "AddItems('x')", "gone"), "AddItems('x'): HRESULT 0xC0040007 gone",
       R"~(Com { hr: -1073479673, context: "AddItems('x')", text: "gone" })~"},
      {DaError::com(std::int32_t{1}, "c", ""), "c: HRESULT 0x00000001 ",
       R"~(Com { hr: 1, context: "c", text: "" })~"},
      {DaError::not_connected(), "not connected to the DA server", "NotConnected"},
      {DaError::conversion("bad \"x\""), "conversion error: bad \"x\"",
       R"~(Conversion("bad \"x\""))~"},
      {DaError::unsupported("the load simulator is read-only"),
       "unsupported: the load simulator is read-only",
       R"~(Unsupported("the load simulator is read-only"))~"},
      {DaError::timeout(), "timed out waiting for the DA server", "Timeout"},
      {DaError::other("unknown group 7"), "unknown group 7", R"~(Other("unknown group 7"))~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    // Formatting through fmt gives the same text as message().
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace korvo
