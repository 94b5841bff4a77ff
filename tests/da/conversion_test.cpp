/*
 * Checks how da/conversion turns COM VARIANTs into opcua::Variant values and back. It covers
 * scalars, SAFEARRAYs of each element type, OLE DATE and FILETIME times, writes cast to an item's
 * canonical VARTYPE, and the VARTYPE to UA type map. Most tests are tables of rows, each driven
 * through variant_from_com or variant_to_com and compared with an expected Variant or error text.
 * Off Windows the fixture checks the standin ledger of outstanding BSTRs and SAFEARRAYs around
 * every test, and standin::fail_next makes a chosen SAFEARRAY call fail once. Held owns one
 * VARIANT per row, so whatever a row stores in it is freed when the row ends.
 */
#include "da/conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "../common/portable.h"
#include "opcua/cast.h"
#include "opcua/guid.h"
#include "platform/text.h"
#ifndef _WIN32
#include "platform/standin.h"
#endif

namespace korvo {
namespace {

using BT = opcua::BuiltinType;
using opcua::Variant;

// Every test must give back every BSTR and SAFEARRAY it saw made.
// (Real COM keeps no books to check.)
class Conversion : public ::testing::Test {
#ifndef _WIN32
 protected:
  // Only the difference counts, so allocations left over from before this test do not fail it.
  void SetUp() override {
    before_ = standin::outstanding();
  }
  void TearDown() override {
    // Failures that were injected but never triggered are dropped first, so they cannot hit the
    // next test.
    standin::clear_failures();
    EXPECT_EQ(standin::outstanding(), before_) << standin::to_string(standin::outstanding());
  }

 private:
  standin::Outstanding before_;
#endif
};

// A VARIANT cleared at the end of the scope.
struct Held {
  // VariantInit leaves vt at VT_EMPTY, so VariantClear in the destructor is valid even when a row
  // stored nothing.
  Held() { VariantInit(&v); }
  ~Held() { VariantClear(&v); }
  // A copy would clear the same contents twice.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  VARIANT v;
};

// Each UTF-16 unit is widened into platform::wstring and allocated with an explicit length, so
// embedded NULs such as the "a\0b" row survive. The caller owns the result, normally by storing it
// in a VARIANT that is cleared later.
BSTR bstr(std::u16string_view text) {
  const platform::wstring w(text.begin(), text.end());
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

opcua::DateTime date(std::string_view rfc3339) {
  return opcua::DateTime::parse(rfc3339).value();
}

// A read that unexpectedly succeeds returns a marker text with the value it read. That text never
// equals an expected error, so the failure message shows what was read.
std::string read_error(const VARIANT& v) {
  auto r = variant_from_com(v);
  return r ? "(no error: " + r->to_string() + ")" : r.error();
}

TEST_F(Conversion, ScalarFromEveryVartype) {
  struct Row {
    const char* name;
    std::function<void(VARIANT&)> set;
    Variant expected;
  };
  // DECIMAL fields overlay the VARIANT's vt, so the DECIMAL rows assign decVal first and vt after
  // it. The 96-bit mantissa 12345 with scale 2 and the negative sign is -123.45.
  DECIMAL negative{};
  negative.Lo64 = 12345;
  negative.scale = 2;
  negative.sign = DECIMAL_NEG;
  // Hi32 is the top 32 bits of the 96-bit mantissa, so Hi32 = 1 gives 2^64, which is
  // 18446744073709551616.
  DECIMAL big{};
  big.Hi32 = 1;  // 2^64
  // VT_CY is an integer scaled by 10000: 123456 gives 12.3456 and -5 gives -0.0005. VT_ERROR reads
  // as the signed reinterpretation: 0x80004005 is 2147500037, minus 2^32 gives -2147467259.
  // VT_DATE 0.5 is noon of day zero. A null BSTR reads as an empty string, VT_BOOL 1 reads as true
  // just as VARIANT_TRUE does, and a lone surrogate still reads successfully, as the bytes its row
  // gives.
  const Row rows[] = {
      {"VT_EMPTY", [](VARIANT& v) { v.vt = VT_EMPTY; }, Variant{}},
      {"VT_NULL", [](VARIANT& v) { v.vt = VT_NULL; }, Variant{}},
      {"VT_I2", [](VARIANT& v) { v.vt = VT_I2, v.iVal = -5; }, std::int16_t{-5}},
      {"VT_I4", [](VARIANT& v) { v.vt = VT_I4, v.lVal = -123456; }, std::int32_t{-123456}},
      {"VT_ERROR", [](VARIANT& v) { v.vt = VT_ERROR, v.scode = static_cast<SCODE>(0x80004005u); },
       std::int32_t{-2147467259}},
      {"VT_INT", [](VARIANT& v) { v.vt = VT_INT, v.intVal = -7; }, std::int32_t{-7}},
      {"VT_R4", [](VARIANT& v) { v.vt = VT_R4, v.fltVal = 1.5f; }, 1.5f},
      {"VT_R8", [](VARIANT& v) { v.vt = VT_R8, v.dblVal = -2.25; }, -2.25},
      {"VT_CY", [](VARIANT& v) { v.vt = VT_CY, v.cyVal.int64 = 123456; }, 12.3456},
      {"VT_CY negative", [](VARIANT& v) { v.vt = VT_CY, v.cyVal.int64 = -5; }, -0.0005},
      {"VT_DATE", [](VARIANT& v) { v.vt = VT_DATE, v.date = 0.5; }, date("1899-12-30T12:00:00Z")},
      {"VT_BSTR", [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = bstr(u"h\u00e9llo \u20ac"); },
       "h\u00e9llo \u20ac"},
      {"VT_BSTR with NUL",
       [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = bstr(std::u16string_view(u"a\0b", 3)); },
       std::string("a\0b", 3)},
      {"VT_BSTR lone surrogate",
       [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = bstr(std::u16string(1, char16_t(0xD800))); },
       "\xEF\xBF\xBD"},
      {"VT_BSTR null", [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = nullptr; }, ""},
      {"VT_BSTR empty", [](VARIANT& v) { v.vt = VT_BSTR, v.bstrVal = bstr(u""); }, ""},
      {"VT_BOOL true", [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = VARIANT_TRUE; }, true},
      {"VT_BOOL 1", [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = 1; }, true},
      {"VT_BOOL false", [](VARIANT& v) { v.vt = VT_BOOL, v.boolVal = VARIANT_FALSE; }, false},
      {"VT_DECIMAL", [&](VARIANT& v) { v.decVal = negative, v.vt = VT_DECIMAL; }, -123.45},
      {"VT_DECIMAL high part", [&](VARIANT& v) { v.decVal = big, v.vt = VT_DECIMAL; },
       18446744073709551616.0},
      {"VT_I1", [](VARIANT& v) { v.vt = VT_I1, v.cVal = -3; }, std::int8_t{-3}},
      {"VT_UI1", [](VARIANT& v) { v.vt = VT_UI1, v.bVal = 200; }, std::uint8_t{200}},
      {"VT_UI2", [](VARIANT& v) { v.vt = VT_UI2, v.uiVal = 60000; }, std::uint16_t{60000}},
      {"VT_UI4", [](VARIANT& v) { v.vt = VT_UI4, v.ulVal = 4000000000u; },
       std::uint32_t{4000000000u}},
      {"VT_UINT", [](VARIANT& v) { v.vt = VT_UINT, v.uintVal = 7u; }, std::uint32_t{7}},
      {"VT_I8", [](VARIANT& v) { v.vt = VT_I8, v.llVal = -(std::int64_t{1} << 40); },
       std::int64_t{-(std::int64_t{1} << 40)}},
      {"VT_UI8", [](VARIANT& v) { v.vt = VT_UI8, v.ullVal = std::uint64_t{1} << 63; },
       std::uint64_t{1} << 63},
  };
  // A fresh Held per row frees that row's BSTRs. ASSERT stops before *r would be dereferenced on a
  // failed read.
  for (const auto& row : rows) {
    Held h;
    row.set(h.v);
    const auto r = variant_from_com(h.v);
    ASSERT_TRUE(r.ok()) << row.name << ": " << r.error();
    EXPECT_EQ(*r, row.expected) << row.name << ": " << r->to_string();
  }
}

TEST_F(Conversion, UnreadableScalarsAreErrors) {
  // Types without a name print as VT_ plus hex: 15, 24, and VT_RECORD (36, so 0x24). VT_VECTOR
  // reports only the base name. VT_BYREF combinations list their flags with VT_ARRAY before
  // VT_BYREF.
  const std::pair<VARTYPE, const char*> rows[] = {
      {VT_DISPATCH, "unsupported VARIANT type VT_DISPATCH"},
      {VT_VARIANT, "unsupported VARIANT type VT_VARIANT"},
      {VT_UNKNOWN, "unsupported VARIANT type VT_UNKNOWN"},
      {15, "unsupported VARIANT type VT_0xF"},
      {24, "unsupported VARIANT type VT_0x18"},
      {VT_RECORD, "unsupported VARIANT type VT_0x24"},
      {VT_VECTOR | VT_I4, "unsupported VARIANT type VT_I4"},
      {VT_BYREF | VT_I4, "VT_BYREF|VT_I4 values are not supported"},
      {VT_BYREF | VT_ARRAY | VT_R8, "VT_ARRAY|VT_BYREF|VT_R8 values are not supported"},
  };
  for (const auto& [vt, text] : rows) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;  // no content: none of these may be looked at
    EXPECT_EQ(read_error(v), text);
  }
}

// The whole part counts days from 1899-12-30. The fraction is the time of day added forward even
// when the date is negative: -1.75 is day -1 (1899-12-29) plus 0.75 of a day, which is 18:00, and
// -0.5 is day 0 plus 12 hours. Dates before 1601 and non-finite values give the null date-time.
TEST_F(Conversion, OleDates) {
  struct Row {
    double date;
    const char* expected;  // null: the null date-time
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {0.0, "1899-12-30T00:00:00.000Z"},
      {0.5, "1899-12-30T12:00:00.000Z"},
      {-1.75, "1899-12-29T18:00:00.000Z"},  // the fraction counts forward
      {-0.5, "1899-12-30T12:00:00.000Z"},
      {2.0, "1900-01-01T00:00:00.000Z"},
      {45000.25, "2023-03-15T06:00:00.000Z"},
      {-109204.5, "1601-01-02T12:00:00.000Z"},
      {-109206.0, nullptr},  // before 1601
      {nan, nullptr},
      {inf, nullptr},
      {-inf, nullptr},
  };
  for (const auto& row : rows) {
    const auto t = datetime_from_ole_date(row.date);
    if (row.expected) {
      EXPECT_EQ(t.to_string(), row.expected) << row.date;
    } else {
      EXPECT_TRUE(t.is_null()) << row.date;
    }
  }
  // Finite values past the top of the range clamp to the maximum instead of becoming null.
  EXPECT_EQ(datetime_from_ole_date(1e10), opcua::DateTime::max());  // saturates
  // Each value, including -3.25, converts back exactly. This shows the inverse also treats the
  // fraction as a forward time of day.
  for (double d : {0.5, -1.75, 2.0, 45000.25, -0.25 - 3}) {
    EXPECT_DOUBLE_EQ(ole_date_from_datetime(datetime_from_ole_date(d)), d) << d;
  }
  // Going by the rows above, -109204.5 is 1601-01-02T12:00, so -109205.0 is 1601-01-01T00:00. A
  // null date-time therefore writes as the start of that day.
  EXPECT_DOUBLE_EQ(ole_date_from_datetime(opcua::DateTime{}), -109205.0);
}

// The two DWORDs form high << 32 | low. Zero and any value with the top bit set (negative as a
// 64-bit integer) give no time, and 0x7FFFFFFF:0xFFFFFFFF is kept as the largest tick count.
TEST_F(Conversion, FileTimes) {
  struct Row {
    DWORD low, high;
    std::optional<std::int64_t> ticks;
  };
  const Row rows[] = {
      {0, 0, std::nullopt},
      {1, 0, 1},
      {0xFFFFFFFF, 0x7FFFFFFF, std::numeric_limits<std::int64_t>::max()},
      {0, 0x80000000, std::nullopt},  // negative
      {0xFFFFFFFF, 0xFFFFFFFF, std::nullopt},
      {0xD53E8000, 0x019DB1DE, 0x019DB1DED53E8000},  // 1970-01-01
  };
  for (const auto& row : rows) {
    const auto t = datetime_from_filetime(FILETIME{row.low, row.high});
    // This is an ASSERT so that the dereference below only happens when both sides agree.
    ASSERT_EQ(t.has_value(), row.ticks.has_value()) << row.high << ":" << row.low;
    if (t) {
      EXPECT_EQ(t->ticks(), *row.ticks);
    }
  }
}

// A SAFEARRAY with the given element type and bounds (dimension 1 first),
// filled in memory order, inside a VARIANT.
template <class E>
void make_array(VARIANT& v, VARTYPE vt, std::vector<SAFEARRAYBOUND> bounds,
                const std::vector<E>& elements) {
  // SafeArrayCreate takes the bounds with dimension 1 first, as the callers list them.
  SAFEARRAY* psa = SafeArrayCreate(vt, static_cast<UINT>(bounds.size()), bounds.data());
  ASSERT_NE(psa, nullptr);
  // This guards the raw stores below: if E did not match the size of vt's element, they would
  // write past or short of each element.
  ASSERT_EQ(SafeArrayGetElemsize(psa), sizeof(E));
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  // The stores are raw, so the array takes ownership of any BSTR or VARIANT contents placed in it,
  // and VariantClear of the holding VARIANT frees them with the array.
  for (std::size_t i = 0; i < elements.size(); ++i) static_cast<E*>(data)[i] = elements[i];
  SafeArrayUnaccessData(psa);
  v.vt = VT_ARRAY | vt;
  v.parray = psa;
}

// vt is written after the setter, so nothing the setter stores can overwrite it. The returned copy
// owns any BSTR the setter allocated until the caller stores it somewhere.
VARIANT scalar(VARTYPE vt, std::function<void(VARIANT&)> set) {
  VARIANT v;
  VariantInit(&v);
  set(v);
  v.vt = vt;
  return v;
}

// SAFEARRAYBOUND is {count, lower bound}. Lower bounds are ignored, data keeps its memory order,
// and the dimension list comes out reversed.
TEST_F(Conversion, ArraysKeepMemoryOrderAndReverseDimensions) {
  struct Row {
    const char* name;
    std::function<void(VARIANT&)> make;
    Variant expected;
  };
  // The expectation for the "2 x 3" row below: bounds {2, 0} then {3, 1} become dimensions {3, 2}
  // over the same six values in the same order.
  const auto matrix = Variant::array(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, {3, 2}).value();
  // "upper below lower" has zero elements from lower bound 4 and reads as an empty array. VT_UI1
  // arrays, even two-dimensional ones, become a flat ByteString. A NaN DATE becomes the null
  // date-time, a null BSTR element becomes "", and a null SAFEARRAY gives an empty Variant.
  // VARIANT elements of one type collapse into a typed array, while mixed or partly empty ones
  // stay an array of Variant.
  const Row rows[] = {
      {"one dimension", [](VARIANT& v) { make_array<LONG>(v, VT_I4, {{3, 5}}, {1, 2, 3}); },
       Variant::array(std::vector<std::int32_t>{1, 2, 3})},
      {"2 x 3", [](VARIANT& v) { make_array<LONG>(v, VT_I4, {{2, 0}, {3, 1}}, {1, 2, 3, 4, 5, 6}); },
       matrix},
      {"upper below lower", [](VARIANT& v) { make_array<LONG>(v, VT_I4, {{0, 4}}, {}); },
       Variant::array(std::vector<std::int32_t>{})},
      {"bytes", [](VARIANT& v) { make_array<BYTE>(v, VT_UI1, {{5, 0}}, {1, 2, 3, 4, 5}); },
       opcua::ByteString{1, 2, 3, 4, 5}},
      {"byte matrix", [](VARIANT& v) { make_array<BYTE>(v, VT_UI1, {{2, 0}, {2, 0}}, {9, 8, 7, 6}); },
       opcua::ByteString{9, 8, 7, 6}},
      {"VT_I2", [](VARIANT& v) { make_array<SHORT>(v, VT_I2, {{2, 0}}, {-1, 2}); },
       Variant::array(std::vector<std::int16_t>{-1, 2})},
      {"VT_R4", [](VARIANT& v) { make_array<FLOAT>(v, VT_R4, {{1, 0}}, {0.5f}); },
       Variant::array(std::vector<float>{0.5f})},
      {"VT_R8", [](VARIANT& v) { make_array<DOUBLE>(v, VT_R8, {{2, 0}}, {0.5, -1}); },
       Variant::array(std::vector<double>{0.5, -1})},
      {"VT_CY",
       [](VARIANT& v) {
         // The raw scaled integers are 10000, which reads as 1.0, and -25, which reads as -0.0025.
         CY a{}, b{};
         a.int64 = 10000, b.int64 = -25;
         make_array<CY>(v, VT_CY, {{2, 0}}, {a, b});
       },
       Variant::array(std::vector<double>{1.0, -0.0025})},
      {"VT_DATE", [](VARIANT& v) { make_array<DATE>(v, VT_DATE, {{2, 0}}, {0.5, std::nan("")}); },
       Variant::array(std::vector<opcua::DateTime>{date("1899-12-30T12:00:00Z"), {}})},
      {"VT_BOOL",
       [](VARIANT& v) { make_array<VARIANT_BOOL>(v, VT_BOOL, {{3, 0}}, {VARIANT_TRUE, 0, 1}); },
       Variant::array(std::vector<bool>{true, false, true})},
      {"VT_DECIMAL",
       [](VARIANT& v) {
         // Mantissa 15 with scale 1 is 1.5.
         DECIMAL d{};
         d.Lo64 = 15;
         d.scale = 1;
         make_array<DECIMAL>(v, VT_DECIMAL, {{1, 0}}, {d});
       },
       Variant::array(std::vector<double>{1.5})},
      {"VT_I1", [](VARIANT& v) { make_array<CHAR>(v, VT_I1, {{1, 0}}, {-1}); },
       Variant::array(std::vector<std::int8_t>{-1})},
      {"VT_UI2", [](VARIANT& v) { make_array<USHORT>(v, VT_UI2, {{1, 0}}, {65535}); },
       Variant::array(std::vector<std::uint16_t>{65535})},
      {"VT_UI4", [](VARIANT& v) { make_array<ULONG>(v, VT_UI4, {{1, 0}}, {4000000000u}); },
       Variant::array(std::vector<std::uint32_t>{4000000000u})},
      {"VT_INT", [](VARIANT& v) { make_array<INT>(v, VT_INT, {{1, 0}}, {-9}); },
       Variant::array(std::vector<std::int32_t>{-9})},
      {"VT_UINT", [](VARIANT& v) { make_array<UINT>(v, VT_UINT, {{1, 0}}, {9}); },
       Variant::array(std::vector<std::uint32_t>{9})},
      {"VT_ERROR", [](VARIANT& v) { make_array<SCODE>(v, VT_ERROR, {{1, 0}}, {-1}); },
       Variant::array(std::vector<std::int32_t>{-1})},
      {"VT_I8", [](VARIANT& v) { make_array<LONGLONG>(v, VT_I8, {{1, 0}}, {-1}); },
       Variant::array(std::vector<std::int64_t>{-1})},
      {"VT_UI8", [](VARIANT& v) { make_array<ULONGLONG>(v, VT_UI8, {{1, 0}}, {1}); },
       Variant::array(std::vector<std::uint64_t>{1})},
      {"VT_BSTR",
       [](VARIANT& v) { make_array<BSTR>(v, VT_BSTR, {{3, 0}}, {bstr(u"a"), nullptr, bstr(u"b")}); },
       Variant::array(std::vector<opcua::String>{"a", "", "b"})},
      {"null SAFEARRAY", [](VARIANT& v) { v.vt = VT_ARRAY | VT_I4, v.parray = nullptr; }, Variant{}},
      {"VARIANTs of one type",
       [](VARIANT& v) {
         make_array<VARIANT>(v, VT_VARIANT, {{3, 0}},
                             {scalar(VT_R8, [](VARIANT& e) { e.dblVal = 1; }),
                              scalar(VT_R8, [](VARIANT& e) { e.dblVal = 2; }),
                              scalar(VT_R8, [](VARIANT& e) { e.dblVal = 3; })});
       },
       Variant::array(std::vector<double>{1, 2, 3})},
      {"VARIANTs mixed",
       [](VARIANT& v) {
         make_array<VARIANT>(v, VT_VARIANT, {{2, 0}},
                             {scalar(VT_I4, [](VARIANT& e) { e.lVal = 1; }),
                              scalar(VT_BSTR, [](VARIANT& e) { e.bstrVal = bstr(u"x"); })});
       },
       Variant::array(std::vector<Variant>{std::int32_t{1}, "x"})},
      {"VARIANTs with an empty one",
       [](VARIANT& v) {
         make_array<VARIANT>(v, VT_VARIANT, {{2, 0}},
                             {scalar(VT_I4, [](VARIANT& e) { e.lVal = 1; }),
                              scalar(VT_EMPTY, [](VARIANT&) {})});
       },
       Variant::array(std::vector<Variant>{std::int32_t{1}, Variant{}})},
      {"no VARIANTs", [](VARIANT& v) { make_array<VARIANT>(v, VT_VARIANT, {{0, 0}}, {}); },
       Variant::array(std::vector<Variant>{})},
      {"VARIANT matrix",
       [](VARIANT& v) {
         // Bounds {1, 0} and {2, 0} give dimensions {2, 1}. Bytes held in VARIANTs make a Byte
         // array, not the ByteString a VT_UI1 array gives.
         make_array<VARIANT>(v, VT_VARIANT, {{1, 0}, {2, 0}},
                             {scalar(VT_UI1, [](VARIANT& e) { e.bVal = 1; }),
                              scalar(VT_UI1, [](VARIANT& e) { e.bVal = 2; })});
       },
       Variant::array(std::vector<std::uint8_t>{1, 2}, {2, 1}).value()},
  };
  for (const auto& row : rows) {
    Held h;
    row.make(h.v);
    const auto r = variant_from_com(h.v);
    ASSERT_TRUE(r.ok()) << row.name << ": " << r.error();
    EXPECT_EQ(*r, row.expected) << row.name << ": " << r->to_string();
  }
}

// The descriptor stores no element type, so the read can only come out as Int32 if the reader
// takes VT_I4 from the VARIANT's own vt.
TEST_F(Conversion, ArrayElementTypeComesFromTheVariantWhenTheArrayHasNone) {
  Held h;
  SAFEARRAY* psa = nullptr;
  ASSERT_EQ(SafeArrayAllocDescriptor(1, &psa), S_OK);  // no element type stored
  // SafeArrayAllocData sizes the data from cbElements and the bounds, so both are set before it: 2
  // elements of 4 bytes each.
  psa->cbElements = sizeof(LONG);
  psa->rgsabound[0] = {2, 0};
  ASSERT_EQ(SafeArrayAllocData(psa), S_OK);
  h.v.vt = VT_ARRAY | VT_I4;
  h.v.parray = psa;
  const auto r = variant_from_com(h.v);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->type(), BT::Int32);
  EXPECT_EQ(r->array_length(), 2u);
}

#ifndef _WIN32
// Leaves COM error information on this thread, as a failed call would.
void leave_error_info(const char16_t* description) {
  // Once SetErrorInfo holds the error object, the thread keeps it, so both local references are
  // released before returning.
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  ASSERT_EQ(create->SetDescription(const_cast<LPOLESTR>(description)), S_OK);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  create->Release();
  SetErrorInfo(0, info);
  info->Release();
}
#endif

// Arrays whose description does not fit their element type, or whose calls
// fail, give an error text and are never read.
TEST_F(Conversion, BrokenArraysAreErrors) {
  struct Row {
    const char* name;
    std::function<void(VARIANT&)> make;
    const char* error;
  };
  // The array is built by hand so that cbElements can disagree with vt. Data is optional, which
  // lets the overflow row allocate none. Bounds are passed dimension 1 first and stored reversed.
  const auto descriptor = [](VARIANT& v, VARTYPE vt, ULONG elem_size,
                             std::vector<SAFEARRAYBOUND> bounds, bool data) {
    SAFEARRAY* psa = nullptr;
    ASSERT_EQ(SafeArrayAllocDescriptor(static_cast<UINT>(bounds.size()), &psa), S_OK);
    psa->cbElements = elem_size;
    // The descriptor keeps the dimensions last first.
    for (std::size_t i = 0; i < bounds.size(); ++i)
      psa->rgsabound[bounds.size() - 1 - i] = bounds[i];
    if (data) {
      ASSERT_EQ(SafeArrayAllocData(psa), S_OK);
    }
    v.vt = VT_ARRAY | vt;
    v.parray = psa;
  };
  const Row rows[] = {
      {"declared wider than stored",
       [&](VARIANT& v) {
         // Four 2-byte elements are declared VT_R8, whose elements are 8 bytes, so the text names
         // both sizes.
         descriptor(v, VT_R8, 2, {{4, 0}}, true);
       },
       "SAFEARRAY of VT_R8 has 2-byte elements, expected 8"},
      {"declared narrower than stored",
       [&](VARIANT& v) {
         descriptor(v, VT_I2, 8, {{4, 0}}, true);
       },
       "SAFEARRAY of VT_I2 has 8-byte elements, expected 2"},
      {"extents overflow",
       [&](VARIANT& v) {
         // 65536 times 65536 is 4294967296 elements with no data behind them, so the read has to
         // reject the array before it touches any element.
         descriptor(v, VT_I4, 4, {{0x10000, 0}, {0x10000, 0}}, false);
       },
       "SAFEARRAY extents overflow"},
      {"unsupported element type",
       [](VARIANT& v) {
         make_array<IUnknown*>(v, VT_UNKNOWN, {{1, 0}}, {nullptr});
       },
       "unsupported array element type VT_UNKNOWN"},
      {"failing element",
       [](VARIANT& v) {
         // One failing element fails the whole array with that element's text. The first element's
         // success does not yield a partial result.
         make_array<VARIANT>(v, VT_VARIANT, {{2, 0}},
                             {scalar(VT_I4, [](VARIANT& e) { e.lVal = 1; }),
                              scalar(VT_DISPATCH, [](VARIANT& e) { e.pdispVal = nullptr; })});
       },
       "unsupported VARIANT type VT_DISPATCH"},
  };
  for (const auto& row : rows) {
    Held h;
    row.make(h.v);
    EXPECT_EQ(read_error(h.v), row.error) << row.name;
  }

  // Failing SAFEARRAY calls: the description and the code. Error
  // information an earlier call left behind describes none of them.
#ifndef _WIN32
  for (const char* call : {"SafeArrayGetLBound", "SafeArrayGetUBound", "SafeArrayAccessData"}) {
    // Each call fails once with E_INVALIDARG. The expected text is that code's message and its hex
    // code; the description left behind on the thread must not appear.
    Held h;
    make_array<LONG>(h.v, VT_I4, {{1, 0}}, {1});
    leave_error_info(u"an earlier failure\t\r\n");
    standin::fail_next(call, E_INVALIDARG);
    EXPECT_EQ(read_error(h.v), "The parameter is incorrect. (0x80070057)") << call;
  }
  Held h;
  make_array<LONG>(h.v, VT_I4, {{1, 0}}, {1});
  // A code without a message text is reported by its hex alone.
  standin::fail_next("SafeArrayAccessData", static_cast<HRESULT>(0x8004FFFFu));
  EXPECT_EQ(read_error(h.v), "0x8004FFFF");  // no text for this code
#endif
}

// The value is cast to the canonical type. 12.34567 as VT_CY is 123456.7, which rounds to 123457
// and so cannot read back as given. NaN becomes 0, and ±1e300 clamp to the 64-bit limits. A null
// String is written as an empty, non-null BSTR. A VT_BYREF canonical type builds the plain type.
// With VT_EMPTY the value's own type picks vt.
TEST_F(Conversion, WritesBuildTheCanonicalType) {
  struct Row {
    Variant value;
    VARTYPE canonical;
    VARTYPE vt;
    std::function<bool(const VARIANT&)> check;
    bool reads_back = true;  // reads back as the cast value
  };
  // dt comes from an OLE date, so the written DATE can be compared exactly with -1.75.
  const auto dt = datetime_from_ole_date(-1.75);
  const Row rows[] = {
      {std::int16_t{5}, VT_I2, VT_I2, [](const VARIANT& v) { return v.iVal == 5; }},
      {2.5, VT_I4, VT_I4, [](const VARIANT& v) { return v.lVal == 3; }},  // half away from 0
      {std::int32_t{-5}, VT_ERROR, VT_ERROR, [](const VARIANT& v) { return v.scode == -5; }},
      {std::int32_t{5}, VT_INT, VT_INT, [](const VARIANT& v) { return v.intVal == 5; }},
      {1.25, VT_R4, VT_R4, [](const VARIANT& v) { return v.fltVal == 1.25f; }},
      {1.0f, VT_R8, VT_R8, [](const VARIANT& v) { return v.dblVal == 1.0; }},
      {12.34567, VT_CY, VT_CY, [](const VARIANT& v) { return v.cyVal.int64 == 123457; }, false},
      {std::nan(""), VT_CY, VT_CY, [](const VARIANT& v) { return v.cyVal.int64 == 0; }, false},
      {1e300, VT_CY, VT_CY,
       [](const VARIANT& v) { return v.cyVal.int64 == std::numeric_limits<LONGLONG>::max(); },
       false},
      {-1e300, VT_CY, VT_CY,
       [](const VARIANT& v) { return v.cyVal.int64 == std::numeric_limits<LONGLONG>::min(); },
       false},
      {-12.5, VT_CY, VT_CY, [](const VARIANT& v) { return v.cyVal.int64 == -125000; }},
      {dt, VT_DATE, VT_DATE, [](const VARIANT& v) { return v.date == -1.75; }},
      {"h\u00e9", VT_BSTR, VT_BSTR,
       [](const VARIANT& v) { return platform::to_utf8(v.bstrVal) == "h\u00e9"; }},
      {opcua::String::null(), VT_BSTR, VT_BSTR,
       [](const VARIANT& v) { return v.bstrVal != nullptr && SysStringLen(v.bstrVal) == 0; },
       false},
      {true, VT_BOOL, VT_BOOL, [](const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }},
      {false, VT_BOOL, VT_BOOL, [](const VARIANT& v) { return v.boolVal == VARIANT_FALSE; }},
      {std::int8_t{-1}, VT_I1, VT_I1, [](const VARIANT& v) { return v.cVal == -1; }},
      {std::int32_t{255}, VT_UI1, VT_UI1, [](const VARIANT& v) { return v.bVal == 255; }},
      {std::uint16_t{9}, VT_UI2, VT_UI2, [](const VARIANT& v) { return v.uiVal == 9; }},
      {std::uint32_t{9}, VT_UI4, VT_UI4, [](const VARIANT& v) { return v.ulVal == 9; }},
      {std::uint32_t{9}, VT_UINT, VT_UINT, [](const VARIANT& v) { return v.uintVal == 9; }},
      {std::int64_t{-9}, VT_I8, VT_I8, [](const VARIANT& v) { return v.llVal == -9; }},
      {std::uint64_t{9}, VT_UI8, VT_UI8, [](const VARIANT& v) { return v.ullVal == 9; }},
      {std::int32_t{7}, VT_BYREF | VT_I4, VT_I4, [](const VARIANT& v) { return v.lVal == 7; }},
      // Untyped items: the value's own type decides.
      {1.5f, VT_EMPTY, VT_R4, [](const VARIANT& v) { return v.fltVal == 1.5f; }},
      {true, VT_EMPTY, VT_BOOL, [](const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }},
      {std::int8_t{1}, VT_EMPTY, VT_I1, [](const VARIANT&) { return true; }},
      {std::uint8_t{1}, VT_EMPTY, VT_UI1, [](const VARIANT&) { return true; }},
      {std::int16_t{1}, VT_EMPTY, VT_I2, [](const VARIANT&) { return true; }},
      {std::uint16_t{1}, VT_EMPTY, VT_UI2, [](const VARIANT&) { return true; }},
      {std::int32_t{1}, VT_EMPTY, VT_I4, [](const VARIANT&) { return true; }},
      {std::uint32_t{1}, VT_EMPTY, VT_UI4, [](const VARIANT&) { return true; }},
      {std::int64_t{1}, VT_EMPTY, VT_I8, [](const VARIANT&) { return true; }},
      {std::uint64_t{1}, VT_EMPTY, VT_UI8, [](const VARIANT&) { return true; }},
      {2.0, VT_EMPTY, VT_R8, [](const VARIANT&) { return true; }},
      {"s", VT_EMPTY, VT_BSTR, [](const VARIANT&) { return true; }},
      {dt, VT_EMPTY, VT_DATE, [](const VARIANT& v) { return v.date == -1.75; }},
  };
  // After the vt and the stored member are checked, the VARIANT is read back and compared with
  // opcua::cast of the input to the UA type of the written vt, except in rows that set reads_back
  // to false.
  for (const auto& row : rows) {
    auto r = variant_to_com(row.value, row.canonical);
    ASSERT_TRUE(r.ok()) << row.value.to_string() << " as " << vartype_name(row.canonical) << ": "
                        << r.error();
    EXPECT_EQ(r->get().vt, row.vt) << row.value.to_string();
    EXPECT_TRUE(row.check(r->get())) << row.value.to_string() << " as " << vartype_name(row.vt);
    // What was written reads back as the cast value.
    const auto back = variant_from_com(r->get());
    ASSERT_TRUE(back.ok());
    if (row.reads_back) {
      EXPECT_EQ(*back, opcua::cast(row.value, ua_type_of_vartype(row.vt))) << row.value.to_string();
    }
  }
}

TEST_F(Conversion, UnwritableValuesAreErrors) {
  const opcua::Guid guid{};
  // Arrays are refused in both directions. An Int32 of 70000 does not fit VT_I2, so it fails
  // instead of wrapping. Types that have no writer, including unnamed ones printed in hex, are
  // refused. Untyped items refuse values with no VARTYPE of their own, such as Guid and Empty.
  const std::tuple<Variant, VARTYPE, const char*> rows[] = {
      {Variant::array(std::vector<std::int32_t>{1}), VT_I4, "array writes are not supported"},
      {std::int32_t{1}, VT_ARRAY | VT_I4, "array writes are not supported"},
      {"abc", VT_I4, "cannot convert Scalar(String) to VT_I4"},
      {Variant{}, VT_I4, "cannot convert Empty to VT_I4"},
      {std::int32_t{70000}, VT_I2, "cannot convert Scalar(Int32) to VT_I2"},
      {std::int32_t{1}, VT_DECIMAL, "writing VT_DECIMAL is not supported"},
      {std::int32_t{1}, VT_NULL, "writing VT_NULL is not supported"},
      {std::int32_t{1}, VT_DISPATCH, "writing VT_DISPATCH is not supported"},
      {std::int32_t{1}, VT_VARIANT, "writing VT_VARIANT is not supported"},
      {std::int32_t{1}, VT_UNKNOWN, "writing VT_UNKNOWN is not supported"},
      {std::int32_t{1}, 15, "writing VT_0xF is not supported"},
      {std::int32_t{1}, 24, "writing VT_0x18 is not supported"},
      {guid, VT_EMPTY, "cannot write a Scalar(Guid) to an untyped item"},
      {Variant{}, VT_EMPTY, "cannot write a Empty to an untyped item"},
  };
  for (const auto& [value, vt, text] : rows) {
    const auto r = variant_to_com(value, vt);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), text);
  }
}

TEST_F(Conversion, VartypesMapToUaTypes) {
  // VT_CY maps to Double and VT_ERROR to Int32. VT_EMPTY, VT_NULL, VT_DECIMAL and VT_VARIANT map
  // to Null, even though a VT_DECIMAL read gives a Double. An array vt maps to its element's type.
  const std::pair<VARTYPE, BT> rows[] = {
      {VT_I2, BT::Int16},     {VT_I4, BT::Int32},
      {VT_R4, BT::Float},     {VT_R8, BT::Double},
      {VT_CY, BT::Double},    {VT_DATE, BT::DateTime},
      {VT_BSTR, BT::String},  {VT_ERROR, BT::Int32},
      {VT_BOOL, BT::Boolean}, {VT_I1, BT::SByte},
      {VT_UI1, BT::Byte},     {VT_UI2, BT::UInt16},
      {VT_UI4, BT::UInt32},   {VT_I8, BT::Int64},
      {VT_UI8, BT::UInt64},   {VT_INT, BT::Int32},
      {VT_UINT, BT::UInt32},  {VT_EMPTY, BT::Null},
      {VT_NULL, BT::Null},    {VT_DECIMAL, BT::Null},
      {VT_VARIANT, BT::Null}, {VT_ARRAY | VT_R8, BT::Double},
  };
  for (const auto& [vt, type] : rows) EXPECT_EQ(ua_type_of_vartype(vt), type) << vt;
}

}  // namespace
}  // namespace korvo
