// Stand-in for the OLE Automation value types: BSTR, VARIANT and SAFEARRAY,
// with the Windows layouts and rules.
#ifndef _WIN32

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "internal.h"

namespace {

using standin::detail::Kind;

// Forwards to the shared failure hook: when it reports true, *hr holds the result the caller
// returns in place of its normal work.
bool injected(const char* function, HRESULT* hr) {
  return standin::detail::injected_failure(function, hr);
}

// ---- BSTR -------------------------------------------------------------------

BSTR alloc_bstr(const OLECHAR* text, std::size_t chars) {
  // The byte count must fit the 32-bit length prefix, so character counts that would not fit (with
  // some slack) give null instead of a string.
  if (chars > (std::numeric_limits<std::uint32_t>::max() - 16) / sizeof(OLECHAR)) return nullptr;
  const auto bytes = static_cast<std::uint32_t>(chars * sizeof(OLECHAR));
  // The block is the 4-byte length, the characters, then 2 more bytes for the terminator; the
  // returned pointer skips the length.
  auto* base = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + bytes + 2));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &bytes, sizeof bytes);
  auto* str = reinterpret_cast<BSTR>(base + sizeof(std::uint32_t));
  // With no text the string is zero-filled, so SysAllocStringLen(nullptr, n) gives n zero
  // characters.
  if (text != nullptr) {
    std::memcpy(str, text, bytes);
  } else {
    std::memset(str, 0, bytes);
  }
  str[chars] = 0;
  // Registering the string lets SysFreeString tell it apart from pointers this code never handed
  // out.
  standin::detail::remember(Kind::bstr, str);
  return str;
}

std::uint32_t bstr_bytes(BSTR s) {
  std::uint32_t bytes = 0;
  // The length sits in the four bytes just before the characters; memcpy reads it without relying
  // on alignment.
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(s) - sizeof bytes, sizeof bytes);
  return bytes;
}

// ---- SAFEARRAY ----------------------------------------------------------------
// A hidden prefix before each descriptor records how it was allocated; the
// element type sits in the four bytes right before the descriptor, where
// Windows keeps it for FADF_HAVEVARTYPE arrays.

struct Prefix {
  // Dimension count the descriptor block was sized for.
  std::uint32_t alloc_dims;
  // Nonzero only while pvData holds a buffer from SafeArrayAllocData; the destroy functions free
  // pvData only when it is set.
  std::uint32_t data_ours;
  std::uint32_t reserved;
  // Set by SafeArrayAllocDescriptorEx, carried over by SafeArrayCopy and read back by
  // SafeArrayGetVartype.
  std::uint32_t vartype;
};
// At 16 bytes, vartype ends exactly where the descriptor starts.
static_assert(sizeof(Prefix) == 16);

Prefix* prefix_of(SAFEARRAY* psa) {
  return reinterpret_cast<Prefix*>(reinterpret_cast<unsigned char*>(psa) - sizeof(Prefix));
}

bool array_known(SAFEARRAY* psa) {
  return standin::detail::known(Kind::safearray, psa);
}

// A result of 0 marks a type no array can hold; SafeArrayAllocDescriptorEx turns it into
// E_INVALIDARG, so VT_RECORD and VT_EMPTY arrays cannot be made this way.
ULONG element_size(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_I8:
    case VT_UI8:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    case VT_DECIMAL:
      return sizeof(DECIMAL);
    default:
      return 0;
  }
}

// The extra flag tells clear_elements, copy_element and SafeArrayPutElement which elements own a
// string, a VARIANT or a reference.
USHORT features_of(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_VARIANT:
      return FADF_HAVEVARTYPE | FADF_VARIANT;
    case VT_UNKNOWN:
      return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_DISPATCH:
      return FADF_HAVEVARTYPE | FADF_DISPATCH;
    default:
      return FADF_HAVEVARTYPE;
  }
}

// Number of elements, or false on overflow.
bool element_count(const SAFEARRAY* psa, std::size_t* count) {
  // Product of all dimension sizes: bounds of 3 and 4 elements give 12, any zero-size dimension
  // gives 0, and a descriptor with no dimensions counts 0 instead of the empty product 1.
  std::size_t n = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    const std::size_t c = psa->rgsabound[i].cElements;
    // A zero-size dimension skips the check, which would otherwise divide by zero.
    if (c != 0 && n > std::numeric_limits<std::size_t>::max() / c) return false;
    n *= c;
  }
  *count = psa->cDims == 0 ? 0 : n;
  return true;
}

HRESULT alloc_descriptor(UINT cDims, SAFEARRAY** out) {
  // cDims must fit the USHORT field, so 0x10000 and above are refused.
  if (out == nullptr || cDims == 0 || cDims > 0xFFFF) return E_INVALIDARG;
  const std::size_t size =
      sizeof(Prefix) + offsetof(SAFEARRAY, rgsabound) + cDims * sizeof(SAFEARRAYBOUND);
  // calloc leaves features, element size, locks, data pointer, bounds and the prefix all zero;
  // later code depends on pvData and data_ours starting out null and 0.
  auto* base = static_cast<unsigned char*>(std::calloc(1, size));
  if (base == nullptr) return E_OUTOFMEMORY;
  auto* psa = reinterpret_cast<SAFEARRAY*>(base + sizeof(Prefix));
  prefix_of(psa)->alloc_dims = cDims;
  psa->cDims = static_cast<USHORT>(cDims);
  // Registration is what array_known checks before data is allocated, destroyed or copied.
  standin::detail::remember(Kind::safearray, psa);
  *out = psa;
  return S_OK;
}

void clear_elements(SAFEARRAY* psa) {
  std::size_t n = 0;
  // Arrays without data, or whose element count overflows, are left untouched.
  if (psa->pvData == nullptr || !element_count(psa, &n)) return;
  if (psa->fFeatures & FADF_BSTR) {
    auto* p = static_cast<BSTR*>(psa->pvData);
    // Each slot is nulled after freeing so a second clear, or destroying the descriptor, does not
    // free the same string again.
    for (std::size_t i = 0; i < n; ++i) SysFreeString(p[i]), p[i] = nullptr;
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* p = static_cast<VARIANT*>(psa->pvData);
    for (std::size_t i = 0; i < n; ++i) VariantClear(&p[i]);
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* p = static_cast<IUnknown**>(psa->pvData);
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != nullptr) p[i]->Release(), p[i] = nullptr;
    }
  }
}

// Copies one element of an array with the given features (deep copy).
HRESULT copy_element(USHORT features, ULONG size, void* dest, const void* src) {
  if (features & FADF_BSTR) {
    BSTR s = *static_cast<const BSTR*>(src);
    // A null source string stays null; any other is copied by its stored length, keeping embedded
    // zero characters.
    BSTR copy = s == nullptr ? nullptr : SysAllocStringLen(s, SysStringLen(s));
    if (s != nullptr && copy == nullptr) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(dest) = copy;
  } else if (features & FADF_VARIANT) {
    // The target is made VT_EMPTY first because VariantCopy clears its destination, and the target
    // memory may hold anything.
    VariantInit(static_cast<VARIANT*>(dest));
    return VariantCopy(static_cast<VARIANT*>(dest), static_cast<const VARIANT*>(src));
  } else if (features & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* u = *static_cast<IUnknown* const*>(src);
    // Interface elements are shared, not duplicated: the copy takes its own reference.
    if (u != nullptr) u->AddRef();
    *static_cast<IUnknown**>(dest) = u;
  } else {
    // Plain element types are copied byte for byte, size bytes at a time.
    std::memcpy(dest, src, size);
  }
  return S_OK;
}

bool valid_variant_type(VARTYPE vt) {
  const VARTYPE base = vt & VT_TYPEMASK;
  const VARTYPE flags = vt & ~VT_TYPEMASK;
  // Only VT_ARRAY and VT_BYREF may be set above the base type; any other flag bit makes the type
  // invalid.
  if (flags & ~(VT_ARRAY | VT_BYREF)) return false;
  if ((flags & VT_ARRAY) && (flags & VT_BYREF) == 0 && base == VT_RECORD) return true;
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
      // VT_EMPTY and VT_NULL are only valid bare, so VT_BYREF|VT_EMPTY is refused.
      return flags == 0;
    case VT_VARIANT:
      // VT_VARIANT is only valid as an array or by reference: VT_BYREF|VT_VARIANT passes, a bare
      // VT_VARIANT fails.
      return flags != 0;
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_RECORD:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- BSTR ---------------------------------------------------------------------

PLATFORM_API BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz) {
  // A null source gives a null BSTR, not an empty one.
  if (psz == nullptr) return nullptr;
  std::size_t n = 0;
  while (psz[n] != 0) ++n;
  return alloc_bstr(psz, n);
}

PLATFORM_API BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  return alloc_bstr(strIn, ui);
}

PLATFORM_API void STDAPICALLTYPE SysFreeString(BSTR bstrString) {
  if (bstrString == nullptr) return;
  // Pointers this code did not allocate, or already freed, are not released; forget decides and
  // receives the caller name.
  if (!standin::detail::forget(Kind::bstr, bstrString, "SysFreeString")) return;
  std::free(reinterpret_cast<unsigned char*>(bstrString) - sizeof(std::uint32_t));
}

PLATFORM_API UINT STDAPICALLTYPE SysStringLen(BSTR pbstr) {
  // The stored value is bytes, so the character count is that divided by the character size,
  // rounding down.
  return pbstr == nullptr ? 0 : bstr_bytes(pbstr) / sizeof(OLECHAR);
}

PLATFORM_API UINT STDAPICALLTYPE SysStringByteLen(BSTR bstr) {
  return bstr == nullptr ? 0 : bstr_bytes(bstr);
}

// ---- VARIANT ----------------------------------------------------------------------

PLATFORM_API void STDAPICALLTYPE VariantInit(VARIANTARG* pvarg) {
  // Only the type and reserved words are set; the value union keeps whatever it held.
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

PLATFORM_API HRESULT STDAPICALLTYPE VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  if (!valid_variant_type(pvarg->vt)) return DISP_E_BADVARTYPE;
  // By-reference variants own nothing, so only the type is reset.
  if ((pvarg->vt & VT_BYREF) == 0) {
    if (pvarg->vt & VT_ARRAY) {
      const HRESULT hr = SafeArrayDestroy(pvarg->parray);
      // If destroying the array fails, the variant keeps its type and array.
      if (FAILED(hr)) return hr;
    } else {
      switch (pvarg->vt) {
        case VT_BSTR:
          SysFreeString(pvarg->bstrVal);
          break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
          if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
          break;
        // Only the record's interface reference is released.
        case VT_RECORD:
          // The record data itself is not simulated (fixtures leave it null).
          if (pvarg->pRecInfo != nullptr) pvarg->pRecInfo->Release();
          break;
        default:
          break;
      }
    }
  }
  // The value fields keep their old bits; VT_EMPTY is what marks them as no longer owned.
  pvarg->vt = VT_EMPTY;
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  if (!valid_variant_type(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // Copying a variant onto itself is a no-op, checked before the clear that would destroy the
  // source.
  if (pvargDest == pvargSrc) return S_OK;
  // Records carrying data are refused; only the record interface can be copied.
  if (pvargSrc->vt == VT_RECORD && pvargSrc->pvRecord != nullptr) return E_NOTIMPL;
  // The destination is cleared first; if a later step fails it is left VT_EMPTY rather than with
  // its old value.
  const HRESULT cleared = VariantClear(pvargDest);
  if (FAILED(cleared)) return cleared;
  // A shallow copy first, then each owned part is replaced by a copy or gains a reference;
  // by-reference variants keep pointing at the same data.
  VARIANT copy = *pvargSrc;
  if ((copy.vt & VT_BYREF) == 0) {
    if (copy.vt & VT_ARRAY) {
      // An array variant with a null array stays null.
      if (copy.parray != nullptr) {
        const HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (copy.vt == VT_BSTR && copy.bstrVal != nullptr) {
      copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
      if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if ((copy.vt == VT_UNKNOWN || copy.vt == VT_DISPATCH) && copy.punkVal != nullptr) {
      copy.punkVal->AddRef();
    } else if (copy.vt == VT_RECORD && copy.pRecInfo != nullptr) {
      copy.pRecInfo->AddRef();
    }
  }
  *pvargDest = copy;
  return S_OK;
}

// ---- SAFEARRAY --------------------------------------------------------------------

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
  // Gives a descriptor with no element size, features or stored type.
  return alloc_descriptor(cDims, ppsaOut);
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims,
                                                               SAFEARRAY** ppsaOut) {
  const ULONG size = element_size(vt);
  // The type is checked before anything is allocated, so an unsupported type leaves *ppsaOut
  // untouched.
  if (size == 0) return E_INVALIDARG;
  const HRESULT hr = alloc_descriptor(cDims, ppsaOut);
  if (FAILED(hr)) return hr;
  (*ppsaOut)->fFeatures = features_of(vt);
  (*ppsaOut)->cbElements = size;
  prefix_of(*ppsaOut)->vartype = vt;
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayAllocData(SAFEARRAY* psa) {
  if (psa == nullptr || !array_known(psa)) return E_INVALIDARG;
  std::size_t n = 0;
  if (!element_count(psa, &n) ||
      (psa->cbElements != 0 && n > std::numeric_limits<std::size_t>::max() / psa->cbElements)) {
    return E_OUTOFMEMORY;
  }
  // One extra byte keeps arrays with zero elements from getting a null buffer.
  void* data = std::calloc(n * psa->cbElements + 1, 1);
  if (data == nullptr) return E_OUTOFMEMORY;
  psa->pvData = data;
  prefix_of(psa)->data_ours = 1;
  return S_OK;
}

PLATFORM_API SAFEARRAY* STDAPICALLTYPE SafeArrayCreate(VARTYPE vt, UINT cDims,
                                                       SAFEARRAYBOUND* rgsabound) {
  // Refusing zero dimensions here avoids a descriptor SafeArrayAllocData would see as having no
  // elements.
  if (rgsabound == nullptr || cDims == 0) return nullptr;
  SAFEARRAY* psa = nullptr;
  if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
  // Stored in reverse: rgsabound[0] of the descriptor is the last dimension.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
  if (FAILED(SafeArrayAllocData(psa))) {
    // The descriptor has no data yet, so destroying it alone releases everything.
    SafeArrayDestroyDescriptor(psa);
    return nullptr;
  }
  return psa;
}

PLATFORM_API SAFEARRAY* STDAPICALLTYPE SafeArrayCreateVector(VARTYPE vt, LONG lLbound,
                                                             ULONG cElements) {
  // SAFEARRAYBOUND lists the element count first, then the lower bound.
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayDestroyData(SAFEARRAY* psa) {
  if (psa == nullptr || !array_known(psa)) return E_INVALIDARG;
  // A locked array, for example one still between SafeArrayAccessData and SafeArrayUnaccessData,
  // is refused.
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  // Elements are released even when the buffer is not ours, as is done for each array.
  clear_elements(psa);
  if (prefix_of(psa)->data_ours &&
      (psa->fFeatures & (FADF_AUTO | FADF_STATIC | FADF_EMBEDDED)) == 0) {
    std::free(psa->pvData);
    psa->pvData = nullptr;
    prefix_of(psa)->data_ours = 0;
  }
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  // The lock check only applies to registered descriptors; forget then decides whether the pointer
  // is accepted at all.
  if (array_known(psa) && psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  if (!standin::detail::forget(Kind::safearray, psa, "SafeArrayDestroyDescriptor")) {
    return E_INVALIDARG;
  }
  // Data we allocated and nobody destroyed goes with the descriptor.
  if (prefix_of(psa)->data_ours) std::free(psa->pvData);
  // The descriptor's allocation starts at the prefix, so that is the address to free.
  std::free(prefix_of(psa));
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  if (!array_known(psa)) {
    // The forget call lets the registry see the unknown pointer under this function's name;
    // nothing is freed.
    standin::detail::forget(Kind::safearray, psa, "SafeArrayDestroy");
    return E_INVALIDARG;
  }
  // Checked here because the result of SafeArrayDestroyData is not looked at.
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  SafeArrayDestroyData(psa);
  return SafeArrayDestroyDescriptor(psa);
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) return E_INVALIDARG;
  *ppsaOut = nullptr;
  // Copying a null array gives a null copy and S_OK; *ppsaOut was already nulled, so every failure
  // path leaves it null too.
  if (psa == nullptr) return S_OK;
  if (!array_known(psa)) return E_INVALIDARG;
  SAFEARRAY* copy = nullptr;
  // A descriptor always gets room for at least one bound.
  HRESULT hr = alloc_descriptor(std::max<UINT>(psa->cDims, 1), &copy);
  if (FAILED(hr)) return hr;
  copy->cDims = psa->cDims;  // a descriptor without dimensions stays one
  // FADF_AUTO, FADF_STATIC, FADF_EMBEDDED and FADF_FIXEDSIZE are dropped: the copy's buffer comes
  // from SafeArrayAllocData and is freed normally.
  copy->fFeatures = psa->fFeatures & (FADF_HAVEVARTYPE | FADF_BSTR | FADF_VARIANT | FADF_UNKNOWN |
                                      FADF_DISPATCH | FADF_RECORD | FADF_HAVEIID);
  copy->cbElements = psa->cbElements;
  prefix_of(copy)->vartype = prefix_of(psa)->vartype;
  // Bounds are copied in their stored, already reversed order.
  for (USHORT i = 0; i < psa->cDims; ++i) copy->rgsabound[i] = psa->rgsabound[i];
  if (psa->pvData != nullptr) {
    hr = SafeArrayAllocData(copy);
    std::size_t n = 0;
    element_count(psa, &n);
    // The loop stops at the first failed element; a failed SafeArrayAllocData stops it before any
    // element.
    for (std::size_t i = 0; SUCCEEDED(hr) && i < n; ++i) {
      const std::size_t offset = i * psa->cbElements;
      hr = copy_element(psa->fFeatures, psa->cbElements,
                        static_cast<unsigned char*>(copy->pvData) + offset,
                        static_cast<unsigned char*>(psa->pvData) + offset);
    }
    if (FAILED(hr)) {
      // Slots not yet copied are still zero from calloc, so destroying the copy only releases
      // elements that were copied.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

PLATFORM_API UINT STDAPICALLTYPE SafeArrayGetDim(SAFEARRAY* psa) {
  return psa == nullptr ? 0 : psa->cDims;
}

PLATFORM_API UINT STDAPICALLTYPE SafeArrayGetElemsize(SAFEARRAY* psa) {
  return psa == nullptr ? 0 : psa->cbElements;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  // The failure hook is consulted only after the argument checks.
  if (injected("SafeArrayGetVartype", &hr)) return hr;
  // The order matters: records, then the stored type, then dispatch before unknown.
  if (psa->fFeatures & FADF_RECORD) {
    *pvt = VT_RECORD;
  } else if (psa->fFeatures & FADF_HAVEVARTYPE) {
    *pvt = static_cast<VARTYPE>(prefix_of(psa)->vartype);
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *pvt = VT_DISPATCH;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *pvt = VT_UNKNOWN;
  } else {
    // FADF_BSTR and FADF_VARIANT alone name no type: Windows documents only
    // the stored type, records, dispatch and unknown arrays.
    return E_INVALIDARG;
  }
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  if (injected("SafeArrayGetLBound", &hr)) return hr;
  // nDim counts from 1 in the caller's order.
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  if (injected("SafeArrayGetUBound", &hr)) return hr;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayLock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  // The count is capped at 0xFFFF; a further lock fails with E_UNEXPECTED.
  if (psa->cLocks >= 0xFFFF) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayUnlock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  // Unlocking an unlocked array fails rather than wrapping the count.
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
  HRESULT hr = S_OK;
  if (injected("SafeArrayAccessData", &hr)) return hr;
  // The lock stays until SafeArrayUnaccessData, and blocks the destroy functions meanwhile.
  hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayUnaccessData(SAFEARRAY* psa) {
  HRESULT hr = S_OK;
  // The hook can fail the call before the lock is released.
  if (injected("SafeArrayUnaccessData", &hr)) return hr;
  return SafeArrayUnlock(psa);
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices,
                                                        void** ppvData) {
  if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr) return E_INVALIDARG;
  if (psa->cDims == 0 || psa->pvData == nullptr) return E_INVALIDARG;
  std::size_t offset = 0;
  std::size_t stride = 1;
  // d walks the caller's dimensions; the first one varies fastest. Caller bounds 3 and 4 from 0
  // with indices {2, 1}: d=1 gives offset 2 and stride 3, d=2 adds 1*3, so the element is 5.
  for (UINT d = 1; d <= psa->cDims; ++d) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - d];
    const std::int64_t i = static_cast<std::int64_t>(rgIndices[d - 1]) - b.lLbound;
    // An index outside its dimension fails the whole call before any pointer is written.
    if (i < 0 || i >= static_cast<std::int64_t>(b.cElements)) return DISP_E_BADINDEX;
    offset += static_cast<std::size_t>(i) * stride;
    stride *= b.cElements;
  }
  *ppvData = static_cast<unsigned char*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (pv == nullptr) return E_INVALIDARG;
  void* element = nullptr;
  const HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
  if (FAILED(hr)) return hr;
  // A deep copy: the caller owns any string, reference or VARIANT contents it receives.
  return copy_element(psa->fFeatures, psa->cbElements, pv, element);
}

PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  void* element = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
  if (FAILED(hr)) return hr;
  // VariantCopy clears the old element before copying into it.
  if (psa->fFeatures & FADF_VARIANT) {
    if (pv == nullptr) return E_INVALIDARG;
    return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
  }
  if (psa->fFeatures & FADF_BSTR) {
    // Here pv is the BSTR itself (not its address), as on Windows.
    auto src = static_cast<BSTR>(pv);
    // The new copy is made before the old string is freed, so running out of memory leaves the
    // element as it was.
    BSTR copy = src == nullptr ? nullptr : SysAllocStringLen(src, SysStringLen(src));
    if (src != nullptr && copy == nullptr) return E_OUTOFMEMORY;
    SysFreeString(*static_cast<BSTR*>(element));
    *static_cast<BSTR*>(element) = copy;
    return S_OK;
  }
  if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* src = static_cast<IUnknown*>(pv);
    // The new reference is taken before the old one is released, so storing the pointer already in
    // the slot keeps it alive.
    if (src != nullptr) src->AddRef();
    IUnknown*& slot = *static_cast<IUnknown**>(element);
    if (slot != nullptr) slot->Release();
    slot = src;
    return S_OK;
  }
  if (pv == nullptr) return E_INVALIDARG;
  // pv must point to cbElements bytes of the element's plain value.
  std::memcpy(element, pv, psa->cbElements);
  return S_OK;
}

#endif
