// Stand-in for COM basics: apartments, task memory and error information.
#ifndef _WIN32

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "internal.h"

namespace {

using standin::detail::Kind;

// Per-thread apartment: the model chosen by the first CoInitializeEx and
// the number of successful calls not yet balanced by CoUninitialize.
struct Apartment {
  int depth = 0;
  DWORD model = 0;
};
thread_local Apartment t_apartment;

// The thread's error information slot; released when the thread ends.
struct ErrorSlot {
  IErrorInfo* info = nullptr;
  // Drops the reference the slot still holds when the thread ends, so an error object that was set
  // and never fetched does not outlive its thread.
  ~ErrorSlot() {
    if (info != nullptr) info->Release();
  }
};
thread_local ErrorSlot t_error;

// One object implements both error interfaces: CreateErrorInfo hands it out with a count of 1,
// callers fill it through ICreateErrorInfo and read it through IErrorInfo, and the private
// destructor leaves deletion to the last Release.
class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
 public:
  ErrorInfo() { standin::object_created(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    // IID_IUnknown is answered with the IErrorInfo base, so every IUnknown query yields the same
    // pointer value; each success adds a reference the caller must release.
    if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
      *ppv = static_cast<IErrorInfo*>(this);
    } else if (riid == IID_ICreateErrorInfo) {
      *ppv = static_cast<ICreateErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The remaining count comes from the decrement itself, because reading refs_ again after
    // delete this would touch freed memory.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
    if (pGUID == nullptr) return E_INVALIDARG;
    *pGUID = guid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return give(source_, out); }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return give(description_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return give(help_file_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = help_context_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
    guid_ = rguid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return keep(source_, s); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return keep(description_, s); }
  HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return keep(help_file_, s); }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override {
    help_context_ = c;
    return S_OK;
  }

 private:
  using text = std::basic_string<OLECHAR>;
  ~ErrorInfo() { standin::object_destroyed(); }

  // Builds a new BSTR from the stored length, so NULs inside the text are kept; the caller owns
  // the result.
  static HRESULT give(const text& value, BSTR* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  // A null pointer clears the field. The new text is built before it is assigned, so when
  // allocation throws, the field keeps its old value and E_OUTOFMEMORY is returned.
  static HRESULT keep(text& field, LPOLESTR value) {
    try {
      field = value == nullptr ? text() : text(value);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  GUID guid_ = GUID_NULL;
  text source_, description_, help_file_;
  DWORD help_context_ = 0;
};

}  // namespace

int standin::apartment_depth() {
  return t_apartment.depth;
}

PLATFORM_API HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr) return E_INVALIDARG;
  // COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE (0x6) keeps 0x2 and COINIT_MULTITHREADED
  // keeps 0, so flags other than the apartment bit never cause RPC_E_CHANGED_MODE.
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  Apartment& a = t_apartment;
  // A mismatch fails without raising depth, so it must not be balanced with CoUninitialize; a
  // stale model left at depth 0 is simply overwritten.
  if (a.depth > 0 && a.model != model) return RPC_E_CHANGED_MODE;
  a.model = model;
  ++a.depth;
  standin::detail::apartment_delta(+1);
  return a.depth == 1 ? S_OK : S_FALSE;
}

PLATFORM_API void STDAPICALLTYPE CoUninitialize() {
  Apartment& a = t_apartment;
  if (a.depth == 0) return;  // unbalanced call: ignored, as on Windows
  --a.depth;
  standin::detail::apartment_delta(-1);
}

PLATFORM_API LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T cb) {
  // A zero-byte request still gets one byte, so the result is a non-null block that can be
  // registered and later freed.
  void* p = std::malloc(cb == 0 ? 1 : cb);
  if (p != nullptr) standin::detail::remember(Kind::cotaskmem, p);
  return p;
}

PLATFORM_API LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (pv == nullptr) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    CoTaskMemFree(pv);
    return nullptr;
  }
  if (!standin::detail::known(Kind::cotaskmem, pv)) {
    standin::detail::forget(Kind::cotaskmem, pv, "CoTaskMemRealloc");
    return nullptr;
  }
  // The pointer is unregistered before std::realloc because a successful realloc may free it;
  // afterwards whichever block is live is registered again.
  standin::detail::forget(Kind::cotaskmem, pv, "CoTaskMemRealloc");
  void* p = std::realloc(pv, cb);
  // On failure the old block stays valid and outstanding.
  standin::detail::remember(Kind::cotaskmem, p != nullptr ? p : pv);
  return p;
}

PLATFORM_API void STDAPICALLTYPE CoTaskMemFree(LPVOID pv) {
  if (pv == nullptr) return;
  if (standin::detail::forget(Kind::cotaskmem, pv, "CoTaskMemFree")) std::free(pv);
}

// The slot is emptied on every call, so a second GetErrorInfo with no SetErrorInfo in between
// returns S_FALSE and null.
PLATFORM_API HRESULT STDAPICALLTYPE GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
  if (pperrinfo == nullptr || dwReserved != 0) return E_INVALIDARG;
  *pperrinfo = t_error.info;  // the caller takes the slot's reference
  t_error.info = nullptr;
  return *pperrinfo == nullptr ? S_FALSE : S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
  if (dwReserved != 0) return E_INVALIDARG;
  // AddRef comes before the old object's Release, so setting the object already in the slot never
  // lets its count reach zero in between.
  if (perrinfo != nullptr) perrinfo->AddRef();
  IErrorInfo* old = t_error.info;
  t_error.info = perrinfo;
  if (old != nullptr) old->Release();
  return S_OK;
}

PLATFORM_API HRESULT STDAPICALLTYPE CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (pperrinfo == nullptr) return E_INVALIDARG;
  // Failure yields null instead of throwing; the initial count of 1 becomes the caller's
  // reference.
  auto* info = new (std::nothrow) ErrorInfo;
  *pperrinfo = info;
  return info == nullptr ? E_OUTOFMEMORY : S_OK;
}

#endif
