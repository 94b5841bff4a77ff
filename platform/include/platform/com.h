// COM/OLE declarations korvo uses: GUIDs, IUnknown and friends, apartments,
// class creation, task memory, BSTR, VARIANT, SAFEARRAY and error info. On
// Windows they come from the system headers; elsewhere this header declares
// our stand-in (implemented in korvo_platform) with the Windows layouts.
#pragma once

#include "platform/win32.h"

#ifdef _WIN32

#include <objbase.h>
#include <oleauto.h>

using CATID = GUID;

#else  // stand-in

#include <cstring>

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using DATE = double;

// True is -1, all bits set, not 1, so test a VARIANT_BOOL against VARIANT_FALSE rather than
// comparing it with 1.
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// 4 + 2 + 2 + 8 bytes with no padding, so sizeof(GUID) is 16 and the bytewise compare in
// IsEqualGUID sees only these fields.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using LPGUID = GUID*;
using LPCLSID = CLSID*;
using LPIID = IID*;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool IsEqualIID(REFIID a, REFIID b) {
  return IsEqualGUID(a, b);
}
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) {
  return IsEqualGUID(a, b);
}
// Lets code write riid == IID_IErrorInfo, as the error object's QueryInterface does; equality is
// bytewise, so a GUID must match in all 16 bytes.
inline bool operator==(REFGUID a, REFGUID b) {
  return IsEqualGUID(a, b);
}

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr CLSID CLSID_NULL = GUID_NULL;

// COM HRESULTs.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
// Each value is cast from an unsigned literal whose top bit is set, which gives a negative
// HRESULT, the form that marks failure.
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
inline constexpr HRESULT RPC_E_SERVER_DIED = static_cast<HRESULT>(0x80010007u);
inline constexpr HRESULT RPC_E_SERVER_DIED_DNE = static_cast<HRESULT>(0x80010012u);
inline constexpr HRESULT RPC_E_SERVERFAULT = static_cast<HRESULT>(0x80010105u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000Du);
// These are plain DWORD error numbers, not HRESULTs, so they cannot be compared directly with the
// HRESULT constants above.
inline constexpr DWORD RPC_S_CALL_FAILED = 1726;
inline constexpr DWORD RPC_S_CALL_FAILED_DNE = 1727;

// Interfaces. No virtual destructors: they would add vtable slots.
struct IUnknown {
  // The order in which the methods are declared fixes their vtable slots, which must match the
  // binary layout callers expect; moving a method sends calls to the wrong slot.
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

// Its two methods take the slots after IUnknown's three, in this order.
struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                   void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
using LPCLASSFACTORY = IClassFactory*;

// Only the IUnknown part of IDispatch and IRecordInfo is declared: korvo
// never calls automation or record methods, it only releases such objects.
struct IDispatch : IUnknown {};
struct IRecordInfo : IUnknown {};

// Each getter fills a freshly allocated BSTR that the caller frees with SysFreeString.
struct IErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* pBstrSource) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pBstrDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* pBstrHelpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) = 0;
};

// The string setters copy their argument, so the caller keeps ownership of what it passes in.
struct ICreateErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR szSource) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR szDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR szHelpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD dwHelpContext) = 0;
};

// Next fills at most celt entries of rgelt and reports the count in pceltFetched.
struct IEnumString : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumString** ppenum) = 0;
};
using LPENUMSTRING = IEnumString*;

// The values must match the platform's own bytes exactly, because QueryInterface compares them
// with IsEqualGUID.
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IEnumString = {
    0x00000101, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xF0, 0xB1}};
inline constexpr IID IID_ICreateErrorInfo = {
    0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xF0, 0xB1}};

// Apartments and class creation.
enum COINIT {
  // COINIT_MULTITHREADED is 0, so it is the absence of COINIT_APARTMENTTHREADED and cannot be
  // tested with a bitwise AND.
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};
enum CLSCTX {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  // 0x15 is INPROC_SERVER | LOCAL_SERVER | REMOTE_SERVER (0x1 | 0x4 | 0x10); CLSCTX_ALL (0x17)
  // adds INPROC_HANDLER (0x2).
  CLSCTX_SERVER = 0x15,
  CLSCTX_ALL = 0x17,
};
enum REGCLS {
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
};

// The type is left incomplete, so only a pointer to it can be formed.
struct COAUTHINFO;  // never filled by korvo: always a null pointer
struct COSERVERINFO {
  DWORD dwReserved1;
  LPWSTR pwszName;
  COAUTHINFO* pAuthInfo;
  DWORD dwReserved2;
};
// The caller sets pIID in each entry; CoCreateInstanceEx fills pItf and hr for every entry, so
// each one is checked on its own.
struct MULTI_QI {
  const IID* pIID;
  IUnknown* pItf;
  HRESULT hr;
};

// Returns S_OK for the first call on a thread, S_FALSE for a nested call with the same model,
// RPC_E_CHANGED_MODE for a different model and E_INVALIDARG when pvReserved is not null.
PLATFORM_API HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Does nothing when the thread has no outstanding CoInitializeEx.
PLATFORM_API void STDAPICALLTYPE CoUninitialize();
PLATFORM_API HRESULT STDAPICALLTYPE CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
PLATFORM_API HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter,
                                                     DWORD dwClsContext, REFIID riid, LPVOID* ppv);
PLATFORM_API HRESULT STDAPICALLTYPE CoCreateInstanceEx(REFCLSID Clsid, IUnknown* punkOuter,
                                                       DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                                                       DWORD dwCount, MULTI_QI* pResults);
// The value stored in lpdwRegister is the one to pass to CoRevokeClassObject later.
PLATFORM_API HRESULT STDAPICALLTYPE CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk,
                                                          DWORD dwClsContext, DWORD flags,
                                                          LPDWORD lpdwRegister);
PLATFORM_API HRESULT STDAPICALLTYPE CoRevokeClassObject(DWORD dwRegister);

// Task memory.
PLATFORM_API LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T cb);
// A null pv acts as CoTaskMemAlloc and a cb of 0 as CoTaskMemFree; on failure null is returned and
// pv stays valid and must still be freed.
PLATFORM_API LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
// A null pointer is ignored.
PLATFORM_API void STDAPICALLTYPE CoTaskMemFree(LPVOID pv);

// BSTR: a 32-bit byte count before the text, a NUL after it; the text may
// hold NULs, so its length is SysStringLen, never the first NUL.
PLATFORM_API BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz);
// Copies exactly ui characters, so the text may hold NULs.
PLATFORM_API BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui);
PLATFORM_API void STDAPICALLTYPE SysFreeString(BSTR bstrString);
PLATFORM_API UINT STDAPICALLTYPE SysStringLen(BSTR pbstr);
PLATFORM_API UINT STDAPICALLTYPE SysStringByteLen(BSTR bstr);

// Values.
union CY {
  // Lo comes before Hi, so the halves line up with int64 as low and high words only on
  // little-endian targets.
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
};

// The value is a 96-bit integer spread over Hi32, Mid32 and Lo32, divided by ten to the power
// scale, with sign marking negatives; Lo64 overlays Lo32 and Mid32.
struct DECIMAL {
  USHORT wReserved;
  union {
    struct {
      BYTE scale;
      BYTE sign;
    };
    USHORT signscale;
  };
  ULONG Hi32;
  union {
    struct {
      ULONG Lo32;
      ULONG Mid32;
    };
    ULONGLONG Lo64;
  };
};
// A negative DECIMAL has sign equal to this value; 0 means non-negative.
inline constexpr BYTE DECIMAL_NEG = 0x80;

enum VARENUM {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_PTR = 26,
  VT_SAFEARRAY = 27,
  VT_CARRAY = 28,
  VT_USERDEFINED = 29,
  VT_LPSTR = 30,
  VT_LPWSTR = 31,
  VT_RECORD = 36,
  VT_INT_PTR = 37,
  VT_UINT_PTR = 38,
  VT_FILETIME = 64,
  VT_BLOB = 65,
  VT_CLSID = 72,
  // The modifier flags combine with a base type, and VT_TYPEMASK recovers the base: VT_ARRAY |
  // VT_BSTR is 0x2008, and 0x2008 & 0x0FFF is 8, VT_BSTR.
  VT_VECTOR = 0x1000,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_RESERVED = 0x8000,
  VT_ILLEGAL = 0xFFFF,
  VT_ILLEGALMASKED = 0x0FFF,
  VT_TYPEMASK = 0x0FFF,
};

// Upper bound is lLbound + cElements - 1: lLbound 1 and cElements 5 cover indexes 1 to 5.
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND*;

// rgsabound holds the dimensions in reverse order of their numbers (the last
// dimension first), as on Windows; read bounds with SafeArrayGetLBound/UBound.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  // It is declared with one entry; a descriptor with more dimensions needs storage beyond
  // sizeof(SAFEARRAY) for the other cDims - 1 bounds.
  SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

// Each flag is a single distinct bit, so several can be combined in fFeatures.
inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_EMBEDDED = 0x0004;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_RECORD = 0x0020;
inline constexpr USHORT FADF_HAVEIID = 0x0040;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

struct VARIANT;
struct VARIANT {
  union {
    struct {
      // vt says which union member holds the value; with VT_BYREF set, one of the pointer members
      // is valid instead.
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      // The value starts 8 bytes in, after vt and the three reserved words, and the largest
      // members are 8 bytes wide.
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        // The VT_RECORD pair: the record data and the IRecordInfo that knows how to release it.
        struct {
          PVOID pvRecord;
          IRecordInfo* pRecInfo;
        };
      };
    };
    // Overlays the whole VARIANT: its wReserved is the vt field, so set the
    // DECIMAL first and vt afterwards.
    DECIMAL decVal;
  };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

// Initialise a VARIANT with VariantInit before VariantClear or VariantCopy reads its vt.
PLATFORM_API void STDAPICALLTYPE VariantInit(VARIANTARG* pvarg);
PLATFORM_API HRESULT STDAPICALLTYPE VariantClear(VARIANTARG* pvarg);
PLATFORM_API HRESULT STDAPICALLTYPE VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);

PLATFORM_API SAFEARRAY* STDAPICALLTYPE SafeArrayCreate(VARTYPE vt, UINT cDims,
                                                       SAFEARRAYBOUND* rgsabound);
PLATFORM_API SAFEARRAY* STDAPICALLTYPE SafeArrayCreateVector(VARTYPE vt, LONG lLbound,
                                                             ULONG cElements);
// SafeArrayAllocDescriptor followed by SafeArrayAllocData splits SafeArrayCreate into two steps;
// cbElements and the bounds must be set between them.
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims,
                                                               SAFEARRAY** ppsaOut);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayAllocData(SAFEARRAY* psa);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayDestroy(SAFEARRAY* psa);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayDestroyData(SAFEARRAY* psa);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayDestroyDescriptor(SAFEARRAY* psa);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
PLATFORM_API UINT STDAPICALLTYPE SafeArrayGetDim(SAFEARRAY* psa);
PLATFORM_API UINT STDAPICALLTYPE SafeArrayGetElemsize(SAFEARRAY* psa);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// nDim counts dimensions from 1.
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayLock(SAFEARRAY* psa);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayUnlock(SAFEARRAY* psa);
// Every successful SafeArrayAccessData needs a matching SafeArrayUnaccessData.
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayUnaccessData(SAFEARRAY* psa);
// rgIndices[0] indexes dimension 1 (the one that varies fastest in memory).
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices,
                                                        void** ppvData);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
PLATFORM_API HRESULT STDAPICALLTYPE SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);

// Error information of the calling thread.
PLATFORM_API HRESULT STDAPICALLTYPE GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
// The slot takes its own reference, releases the object it held before, and a null pointer just
// clears it.
PLATFORM_API HRESULT STDAPICALLTYPE SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// On success *pperrinfo carries one reference; query it for IID_IErrorInfo before passing the
// object to SetErrorInfo.
PLATFORM_API HRESULT STDAPICALLTYPE CreateErrorInfo(ICreateErrorInfo** pperrinfo);

#endif  // _WIN32
