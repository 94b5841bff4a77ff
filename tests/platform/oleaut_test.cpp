// BSTR, VARIANT and SAFEARRAY behave as on Windows: layouts, dimension order,
// lower bounds, element sizes, stored element types and ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../common/portable.h"
#include "platform/com.h"
#include "platform/text.h"
#ifndef _WIN32
#include "platform/standin.h"
#endif

namespace {

// An IUnknown that only counts references.
struct Counted final : IUnknown {
  // Starts at 1 for the test's own reference. Release never deletes, because each instance lives
  // on the stack. Tests read refs to see which references the code under test took and gave back.
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    // Offers no interface, not even IUnknown, since only the counting methods are exercised.
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

class OleAut : public ::testing::Test {
#ifndef _WIN32
 protected:
  // Compares the counters with the snapshot taken when the fixture was constructed. Every BSTR,
  // array and object a test allocates must therefore be freed before it ends, and on failure the
  // message prints all counters.
  void TearDown() override {
    EXPECT_EQ(standin::outstanding(), before_) << standin::to_string(standin::outstanding());
  }
  standin::Outstanding before_ = standin::outstanding();
#endif
};

TEST_F(OleAut, BstrHasLengthPrefixTerminatorAndKeepsEmbeddedNuls) {
  const OLECHAR text[] = PLATFORM_WTEXT("a\0bc");
  // Passing the length 4 keeps the nul at index 1 as part of the string.
  BSTR s = SysAllocStringLen(text, 4);
  ASSERT_NE(s, nullptr);
  std::uint32_t prefix = 0;
  // The four bytes before the returned pointer hold the length in bytes, not counting the
  // terminator: 4 characters of 2 bytes each give 8.
  std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 8u);
  EXPECT_EQ(SysStringLen(s), 4u);
  EXPECT_EQ(SysStringByteLen(s), 8u);
  EXPECT_EQ(s[1], 0);
  // Index 4, one past the last character, holds the terminator added by the allocation.
  EXPECT_EQ(s[4], 0);
#ifndef _WIN32
  EXPECT_EQ(standin::outstanding().bstr, before_.bstr + 1);
#endif
  SysFreeString(s);

  // Null input gives a null BSTR. SysStringLen treats null as an empty string and SysFreeString
  // treats it as a no-op. An empty literal, by contrast, gets a real allocation.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR empty = SysAllocString(PLATFORM_WTEXT(""));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
}

TEST_F(OleAut, VariantClearFreesWhatTheVariantOwns) {
  Counted unk;
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // The type and reserved fields take 8 bytes, followed by a union of two pointers: 24 bytes on
  // 64-bit builds and 16 on 32-bit ones.
  static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));

  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(PLATFORM_WTEXT("x"));
  // Clearing a VT_BSTR frees the string and resets vt; without that, the fixture's BSTR count
  // would show a leak.
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);

  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  LONG i = 1;
  BSTR original = SysAllocString(PLATFORM_WTEXT("copied"));
  // Index 1 of a two-element vector, so element 0 stays null. PutElement stores its own copy,
  // which is why the original can be freed at once.
  ASSERT_EQ(SafeArrayPutElement(v.parray, &i, original), S_OK);
  SysFreeString(original);
  EXPECT_EQ(VariantClear(&v), S_OK);  // frees the array and its copy

  // Set to 2 as if the VARIANT held a reference of its own; clearing releases exactly that one.
  unk.refs = 2;
  v.vt = VT_UNKNOWN;
  v.punkVal = &unk;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(unk.refs, 1u);

  // By-reference values belong to someone else.
  LONG target = 7;
  v.vt = VT_BYREF | VT_I4;
  v.plVal = &target;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(target, 7);

  // Each of these types is rejected with DISP_E_BADVARTYPE, including an array of VT_EMPTY and the
  // vector flag, which a VARIANT cannot carry.
  for (VARTYPE bad : {VARTYPE{15}, VARTYPE{VT_VECTOR | VT_I4}, VARTYPE{VT_VARIANT},
                      VARTYPE{VT_ARRAY | VT_EMPTY}, VARTYPE{0x0FFF}}) {
    // A VARIANT holds a VARIANT only by reference; Wine 8 clears a plain
    // VT_VARIANT as if it were valid.
    if (bad == VT_VARIANT && portable::on_wine()) continue;
    v.vt = bad;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << bad;
  }
}

TEST_F(OleAut, PutElementOfBstrCopiesTheString) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 1);
  BSTR mine = SysAllocString(PLATFORM_WTEXT("abc"));
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, mine), S_OK);
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &got), S_OK);
  // Get returns a fresh copy, neither the stored string nor the caller's original. Here got and
  // mine are freed directly, and the stored copy is freed by SafeArrayDestroy.
  EXPECT_NE(got, mine);
  EXPECT_EQ(platform::wstring(got, SysStringLen(got)), PLATFORM_WTEXT("abc"));
  SysFreeString(got);
  SysFreeString(mine);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST_F(OleAut, VariantCopyIsDeep) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_ARRAY | VT_VARIANT;
  // PutElement of a VT_VARIANT copies the whole VARIANT including its BSTR, so element can be
  // cleared right after it is stored.
  src.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
  VARIANT element;
  VariantInit(&element);
  element.vt = VT_BSTR;
  element.bstrVal = SysAllocString(PLATFORM_WTEXT("inner"));
  LONG i = 0;
  ASSERT_EQ(SafeArrayPutElement(src.parray, &i, &element), S_OK);
  VariantClear(&element);

  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  // The deep copy gets a new array. Clearing src then frees the old array and its strings, and dst
  // must still read "inner".
  EXPECT_NE(dst.parray, src.parray);
  ASSERT_EQ(VariantClear(&src), S_OK);  // the copy must survive its source
  VARIANT out;
  VariantInit(&out);
  // GetElement copies the VARIANT out with its own BSTR, which is why out is cleared afterwards.
  ASSERT_EQ(SafeArrayGetElement(dst.parray, &i, &out), S_OK);
  EXPECT_EQ(platform::wstring(out.bstrVal), PLATFORM_WTEXT("inner"));
  VariantClear(&out);
  VariantClear(&dst);

  DECIMAL d{};
  d.scale = 2;
  d.sign = DECIMAL_NEG;
  d.Lo64 = 12345;
  // src was reset to VT_EMPTY by the clear above, so overwriting its union leaks nothing.
  src.decVal = d;
  src.vt = VT_DECIMAL;  // after the DECIMAL: it shares the vt field
  // dst was also cleared before, and a DECIMAL owns nothing, so neither variant needs clearing
  // after this copy.
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_DECIMAL);
  EXPECT_EQ(dst.decVal.Lo64, 12345u);
  EXPECT_EQ(dst.decVal.sign, DECIMAL_NEG);
  EXPECT_EQ(dst.decVal.scale, 2);
}

TEST_F(OleAut, DimensionOneIsTheFirstBoundPassedAndVariesFastest) {
  // Dimension 1: extent 2 from 0; dimension 2: extent 3 from 1.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
  // SAFEARRAYBOUND is {cElements, lLbound}. Dimension 1 has indices 0..1 and dimension 2 has
  // indices 1..3, giving six 4-byte elements.
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 2u);
  EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);
  LONG lb = 0, ub = 0;
  ASSERT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
  EXPECT_EQ(lb, 0);
  EXPECT_EQ(ub, 1);
  ASSERT_EQ(SafeArrayGetLBound(psa, 2, &lb), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(psa, 2, &ub), S_OK);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 3);
  // Stored reversed, as Windows keeps them.
  EXPECT_EQ(psa->rgsabound[0].cElements, 3u);
  EXPECT_EQ(psa->rgsabound[1].cElements, 2u);
  // Dimensions are numbered from 1 to cDims, so 0 and 3 are out of range.
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lb), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(psa, 3, &ub), DISP_E_BADINDEX);

  for (LONG d2 = 1; d2 <= 3; ++d2) {
    for (LONG d1 = 0; d1 <= 1; ++d1) {
      LONG idx[2] = {d1, d2};
      // Each element holds d1*10+d2; for example, (1,3) holds 13.
      LONG value = d1 * 10 + d2;
      ASSERT_EQ(SafeArrayPutElement(psa, idx, &value), S_OK);
    }
  }
  LONG* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  // With d1 varying fastest, memory holds (0,1),(1,1),(0,2),(1,2),(0,3),(1,3), which gives 1, 11,
  // 2, 12, 3, 13.
  EXPECT_EQ(std::vector<LONG>(data, data + 6), (std::vector<LONG>{1, 11, 2, 12, 3, 13}));
  // AccessData took a lock, so destroying is refused until the matching UnaccessData.
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // d1 = 2 lies past dimension 1's upper bound of 1.
  LONG outside[2] = {2, 1};
  LONG value = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, outside, &value), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST_F(OleAut, ElementSizeAndStoredTypePerVartype) {
  struct Case {
    VARTYPE vt;
    UINT size;
  };
  // Element sizes in bytes; the BSTR, VARIANT and IUnknown entries follow the build's pointer
  // width.
  const Case cases[] = {{VT_I1, 1},
                        {VT_UI1, 1},
                        {VT_I2, 2},
                        {VT_BOOL, 2},
                        {VT_I4, 4},
                        {VT_R4, 4},
                        {VT_ERROR, 4},
                        {VT_R8, 8},
                        {VT_CY, 8},
                        {VT_DATE, 8},
                        {VT_I8, 8},
                        {VT_UI8, 8},
                        {VT_BSTR, sizeof(BSTR)},
                        {VT_VARIANT, sizeof(VARIANT)},
                        {VT_DECIMAL, 16},
                        {VT_UNKNOWN, sizeof(void*)}};
  for (const Case& c : cases) {
    // Three elements starting at -5 have indices -5, -4 and -3, hence the upper bound of -3.
    SAFEARRAY* psa = SafeArrayCreateVector(c.vt, -5, 3);
    ASSERT_NE(psa, nullptr) << c.vt;
    EXPECT_EQ(SafeArrayGetElemsize(psa), c.size) << c.vt;
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    LONG ub = 0;
    EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(ub, -3);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  }
  // VT_EMPTY and VT_NULL are not element types, and an array needs at least one dimension, so each
  // of these creates returns null.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, nullptr), nullptr);
}

TEST_F(OleAut, ArrayWithoutStoredVartype) {
  SAFEARRAY* psa = nullptr;
  // A bare descriptor carries no element type. The caller must set cbElements and the bound before
  // AllocData, which then reserves 3 × 4 = 12 bytes.
  ASSERT_EQ(SafeArrayAllocDescriptor(1, &psa), S_OK);
  psa->cbElements = 4;
  psa->rgsabound[0] = {3, 0};
  ASSERT_EQ(SafeArrayAllocData(psa), S_OK);
  VARTYPE vt = 0;
  // No type flag is set, so there is no vartype to report, although the element size is known.
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), E_INVALIDARG);
  EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);

  // FADF_VARIANT or FADF_BSTR alone name no type (only FADF_HAVEVARTYPE,
  // FADF_RECORD, FADF_DISPATCH and FADF_UNKNOWN do).
  for (USHORT features : {FADF_VARIANT, FADF_BSTR}) {
    psa->fFeatures = features;
    EXPECT_EQ(SafeArrayGetVartype(psa, &vt), E_INVALIDARG) << features;
  }
  // Cleared before destroying, so the int elements are not handed to the BSTR or VARIANT cleanup
  // that those flags would ask for.
  psa->fFeatures = 0;
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

  // A descriptor needs at least one dimension.
  EXPECT_EQ(SafeArrayAllocDescriptor(0, &psa), E_INVALIDARG);
}

TEST_F(OleAut, EmptyExtentAndInjectedFailures) {
  // Zero elements from lower bound 1 give an upper bound of 1 + 0 - 1 = 0, which is below the
  // lower bound.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 1, 0);
  ASSERT_NE(psa, nullptr);
  LONG lb = 0, ub = 0;
  SafeArrayGetLBound(psa, 1, &lb);
  SafeArrayGetUBound(psa, 1, &ub);
  EXPECT_LT(ub, lb);
#ifdef _WIN32
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  STANDIN_ONLY("injected failures");
#else
  // Injections are keyed by function name, so two can be armed together without one using up the
  // other.
  standin::fail_next("SafeArrayGetUBound", E_UNEXPECTED);
  standin::fail_next("SafeArrayAccessData", E_OUTOFMEMORY);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);  // only the next call
  void* data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(psa, &data), E_OUTOFMEMORY);
  // The failed AccessData took no lock, so the destroy below is not refused as locked.
  EXPECT_EQ(psa->cLocks, 0u);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
#endif
}

TEST_F(OleAut, DestroyReleasesElements) {
  Counted unk;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  LONG i = 1;
  // Storing a VT_UNKNOWN adds a reference (1 to 2), and SafeArrayDestroy releases it again.
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &unk), S_OK);
  EXPECT_EQ(unk.refs, 2u);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(unk.refs, 1u);
}

}  // namespace
