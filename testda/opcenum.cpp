// The scriptable OPCEnum server list of the test library.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal.h"
#include "testda/opcenum.h"

namespace testda {

// Function-local static that guards server_list_state(); every read and write of that state in
// this file takes it first, including the error checks in the enumerator's Next.
std::mutex& server_list_mutex() {
  static std::mutex m;
  return m;
}

// Scripted state shared by every ServerList and GuidEnum in the process. It is created on first
// use and never destroyed, so the returned reference stays valid for the rest of the run.
ServerListState& server_list_state() {
  static auto* s = new ServerListState;
  return *s;
}

namespace {

using detail::count_object;

// An absent optional yields null. Otherwise the text is copied with its terminator into
// CoTaskMemAlloc memory (L"ab" takes 3 OLECHARs), which the caller frees with CoTaskMemFree; a
// failed allocation also yields null.
LPOLESTR task_string(const std::optional<platform::wstring>& s) {
  if (!s) return nullptr;
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((s->size() + 1) * sizeof(OLECHAR)));
  if (out != nullptr) std::memcpy(out, s->c_str(), (s->size() + 1) * sizeof(OLECHAR));
  return out;
}

// Enumerator over a snapshot of class IDs taken when it is made, so later changes to the scripted
// entries do not reach it.
class GuidEnum final : public IOPCEnumGUID {
 public:
  // The reference count starts at 1, and that reference belongs to whoever receives the new
  // object.
  explicit GuidEnum(std::vector<GUID> guids) : guids_(std::move(guids)) { count_object(+1); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IOPCEnumGUID) {
      *ppv = static_cast<IOPCEnumGUID*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The destructor is private, so dropping the last reference here is the only way an instance
  // ends.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, GUID* rgelt, ULONG* pceltFetched) override {
    // The fetched count is zeroed before any check, so callers read 0 on every error path.
    if (pceltFetched != nullptr) *pceltFetched = 0;
    // A null count is only allowed when exactly one element is asked for, which follows the usual
    // COM enumerator rule.
    if (rgelt == nullptr || (pceltFetched == nullptr && celt != 1)) return E_INVALIDARG;
    bool s_false_anyway = false;
    {
      std::lock_guard lock(server_list_mutex());
      ServerListState& s = server_list_state();
      // calls_ only advances while an error is scripted, because FAILED is tested first. With
      // next_error_after = 2, calls 0 and 1 go through and every call from the third on returns
      // next_error.
      if (FAILED(s.next_error) && calls_++ >= s.next_error_after) return s.next_error;
      // The flag is copied out so that the lock is not held while elements are copied.
      s_false_anyway = s.s_false_with_items;
    }
    ULONG n = 0;
    while (n < celt && pos_ < guids_.size()) rgelt[n++] = guids_[pos_++];
    if (pceltFetched != nullptr) *pceltFetched = n;
    // Asking for 2 of 3 IDs returns S_OK, then S_FALSE with 1, then S_FALSE with 0.
    // s_false_with_items forces S_FALSE even when the request was filled.
    return (n == celt && !s_false_anyway) ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    // pos_ never passes size(), so this never underflows. With 3 IDs at position 1, Skip(5) moves
    // to 3 and returns S_FALSE.
    const std::size_t left = guids_.size() - pos_;
    pos_ += std::min<std::size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    // Only the position is reset; calls_ keeps counting, so a scripted error still fires on
    // schedule after a Reset.
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IOPCEnumGUID** ppenum) override {
    if (ppenum == nullptr) return E_INVALIDARG;
    // The clone copies the IDs and the position, but starts with its own calls_ at zero and its
    // own reference count of 1.
    auto* e = new (std::nothrow) GuidEnum(guids_);
    if (e != nullptr) e->pos_ = pos_;
    *ppenum = e;
    return e == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 private:
  ~GuidEnum() { count_object(-1); }
  std::atomic<ULONG> refs_{1};
  std::vector<GUID> guids_;
  std::size_t pos_ = 0;
  // Counts Next calls against next_error_after, separately for each enumerator.
  int calls_ = 0;
};

// Either answers from the scripted state or, on Windows when from_registry_ is set, from the
// registry through the detail functions.
class ServerList final : public IOPCServerList2 {
 public:
  explicit ServerList(bool from_registry) : from_registry_(from_registry) { count_object(+1); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IOPCServerList2) {
      *ppv = static_cast<IOPCServerList2*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE EnumClassesOfCategories(ULONG cImplemented, CATID rgcatidImpl[],
                                                    [[maybe_unused]] ULONG cRequired,
                                                    [[maybe_unused]] CATID rgcatidReq[],
                                                    IOPCEnumGUID** ppenumClsid) override {
    // The output is nulled before the other checks, so a failure leaves the caller nothing to
    // release.
    if (ppenumClsid == nullptr) return E_INVALIDARG;
    *ppenumClsid = nullptr;
    if (cImplemented > 0 && rgcatidImpl == nullptr) return E_INVALIDARG;
    // Any exception, such as a failed vector growth, is reported as E_OUTOFMEMORY instead of
    // leaving this COM method.
    try {
      std::vector<GUID> found;
#ifdef _WIN32
      if (from_registry_) {
        const HRESULT hr =
            detail::registered_classes(cImplemented, rgcatidImpl, cRequired, rgcatidReq, &found);
        if (FAILED(hr)) return hr;
        *ppenumClsid = new GuidEnum(std::move(found));
        return S_OK;
      }
#endif
      {
        std::lock_guard lock(server_list_mutex());
        ServerListState& s = server_list_state();
        // Requested categories are recorded before any scripted error, so tests can see calls that
        // failed. The required categories are not used on this path.
        for (ULONG i = 0; i < cImplemented; ++i) s.enum_calls.push_back(rgcatidImpl[i]);
        if (FAILED(s.enum_error)) {
          // With no enum_error_category set, every call fails; with one set, only requests that
          // name that category fail.
          const bool hit = !s.enum_error_category ||
                           std::any_of(rgcatidImpl, rgcatidImpl + cImplemented,
                                       [&](const CATID& c) { return c == *s.enum_error_category; });
          if (hit) return s.enum_error;
        }
        // Returns S_OK while leaving the enumerator null.
        if (s.null_enumerator) return S_OK;
        for (const auto& e : s.entries) {
          // An entry is kept when any of its categories equals any requested one, in the order of
          // entries. With no implemented categories nothing matches, and the enumerator comes back
          // empty.
          const bool match =
              std::any_of(e.categories.begin(), e.categories.end(), [&](const CATID& k) {
                return std::any_of(rgcatidImpl, rgcatidImpl + cImplemented,
                                   [&](const CATID& want) { return want == k; });
              });
          if (match) found.push_back(e.clsid);
        }
      }
      *ppenumClsid = new GuidEnum(std::move(found));
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  HRESULT STDMETHODCALLTYPE GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID,
                                            LPOLESTR* ppszUserType,
                                            LPOLESTR* ppszVerIndProgID) override {
    if (ppszProgID == nullptr || ppszUserType == nullptr || ppszVerIndProgID == nullptr) {
      return E_INVALIDARG;
    }
    *ppszProgID = *ppszUserType = *ppszVerIndProgID = nullptr;
#ifdef _WIN32
    if (from_registry_) {
      return detail::registered_details(clsid, ppszProgID, ppszUserType, ppszVerIndProgID);
    }
#endif
    std::lock_guard lock(server_list_mutex());
    ServerListState& s = server_list_state();
    // Each lookup is recorded before it can fail, including lookups of unknown classes.
    s.details_calls.push_back(clsid);
    auto it = std::find_if(s.entries.begin(), s.entries.end(),
                           [&](const ServerListEntry& e) { return e.clsid == clsid; });
    if (it == s.entries.end()) return REGDB_E_CLASSNOTREG;
    // An error scripted for one entry beats its strings. Strings missing from an entry come back
    // null, and the call still returns S_OK.
    if (FAILED(it->details_error)) return it->details_error;
    *ppszProgID = task_string(it->progid);
    *ppszUserType = task_string(it->user_type);
    *ppszVerIndProgID = task_string(it->vi_progid);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CLSIDFromProgID(LPCOLESTR szProgId, LPCLSID clsid) override {
    if (szProgId == nullptr || clsid == nullptr) return E_INVALIDARG;
#ifdef _WIN32
    if (from_registry_) return ::CLSIDFromProgID(szProgId, clsid);
#endif
    std::lock_guard lock(server_list_mutex());
    for (const auto& e : server_list_state().entries) {
      // Only the versioned ProgID is compared, exactly and with case; the first entry that matches
      // wins.
      if (e.progid && *e.progid == szProgId) {
        *clsid = e.clsid;
        return S_OK;
      }
    }
    return CO_E_CLASSSTRING;
  }

 private:
  ~ServerList() {
    count_object(-1);
  }
  std::atomic<ULONG> refs_{1};
  const bool from_registry_;
};

// Lives as a static inside server_list_factory, so its reference counting is fixed: AddRef and
// Release return constants and never delete.
class Factory final : public IClassFactory {
 public:
  explicit Factory(bool from_registry) : from_registry_(from_registry) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      // No AddRef happens here, which fits the fixed counts above.
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* list = new (std::nothrow) ServerList(from_registry_);
    if (list == nullptr) return E_OUTOFMEMORY;
    // The list starts at 1. QueryInterface adds a reference for the caller on success, and Release
    // then drops the creator's. If the interface is unsupported, the count reaches 0 and the list
    // is deleted.
    const HRESULT hr = list->QueryInterface(riid, ppv);
    list->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  const bool from_registry_;
};

}  // namespace

// Two static factories are made on first call, one scripted and one reading the registry. The same
// pointer is returned every time, and the caller never frees it.
IClassFactory* detail::server_list_factory(bool from_registry) {
  static Factory scripted(false);
  static Factory registry(true);
  return from_registry ? &registry : &scripted;
}

}  // namespace testda
