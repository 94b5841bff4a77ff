// The OPCEnum server list of the OPC Core Components, built into the
// stand-in: it answers from the categories and names of the class registry
// file. Classes registered only for the other bitness are listed too, as
// the server list sees both registry views.
#ifndef _WIN32

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "internal.h"
#include "platform/opcda.h"
#include "platform/text.h"

namespace standin::detail {
namespace {

// Converts to wide text in CoTaskMemAlloc memory, which the caller frees with CoTaskMemFree;
// returns null if allocation fails.
LPOLESTR task_string(const std::string& utf8) {
  const platform::wstring wide = platform::to_wide(utf8);
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
  if (out != nullptr) std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(OLECHAR));
  return out;
}

class GuidEnum final : public IOPCEnumGUID {
 public:
  // The enumerator holds its own list of GUIDs and a cursor into it, so changes elsewhere never
  // affect it.
  GuidEnum(std::vector<GUID> guids, std::size_t pos) : guids_(std::move(guids)), pos_(pos) {
    // Paired with object_destroyed in the destructor.
    object_created();
  }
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
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    // The destructor is private, so Release reaching zero is the only way an enumerator is
    // deleted.
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, GUID* rgelt, ULONG* pceltFetched) override {
    // pceltFetched may only be null when one item is asked for.
    if (rgelt == nullptr || (pceltFetched == nullptr && celt != 1)) return E_INVALIDARG;
    ULONG n = 0;
    while (n < celt && pos_ < guids_.size()) rgelt[n++] = guids_[pos_++];
    if (pceltFetched != nullptr) *pceltFetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    const std::size_t left = guids_.size() - pos_;
    // The cursor never moves past the end; asking to skip more than remain gives S_FALSE.
    pos_ += std::min<std::size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IOPCEnumGUID** ppenum) override {
    if (ppenum == nullptr) return E_INVALIDARG;
    *ppenum = new (std::nothrow) GuidEnum(guids_, pos_);
    return *ppenum == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 private:
  ~GuidEnum() { object_destroyed(); }
  std::atomic<ULONG> refs_{1};
  std::vector<GUID> guids_;
  std::size_t pos_;
};

class ServerList final : public IOPCServerList2 {
 public:
  ServerList() { object_created(); }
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
                                                    ULONG cRequired, CATID rgcatidReq[],
                                                    IOPCEnumGUID** ppenumClsid) override {
    (void)cRequired;
    (void)rgcatidReq;  // no class of ours requires a category of its callers
    if (ppenumClsid == nullptr) return E_INVALIDARG;
    *ppenumClsid = nullptr;
    // A count of (ULONG)-1 matches every class; a count of 0 matches none, as any_of over an empty
    // list is false.
    const bool all = cImplemented == static_cast<ULONG>(-1);
    if (!all && cImplemented > 0 && rgcatidImpl == nullptr) return E_INVALIDARG;
    std::vector<GUID> found;
    try {
      // Reading the registry or growing the result may throw; any exception becomes E_OUTOFMEMORY.
      const auto reg = registry();
      for (const auto& c : reg->classes) {
        // A class matches when any of its categories is among the requested ones.
        const bool match =
            all || std::any_of(c.categories.begin(), c.categories.end(), [&](const CATID& k) {
              return std::any_of(rgcatidImpl, rgcatidImpl + cImplemented,
                                 [&](const CATID& want) { return want == k; });
            });
        if (match) found.push_back(c.clsid);
      }
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    *ppenumClsid = new (std::nothrow) GuidEnum(std::move(found), 0);
    return *ppenumClsid == nullptr ? E_OUTOFMEMORY : S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID,
                                            LPOLESTR* ppszUserType,
                                            LPOLESTR* ppszVerIndProgID) override {
    if (ppszProgID == nullptr || ppszUserType == nullptr || ppszVerIndProgID == nullptr) {
      return E_INVALIDARG;
    }
    *ppszProgID = *ppszUserType = *ppszVerIndProgID = nullptr;
    const auto reg = registry();
    const ClassEntry* c = reg->find(clsid);
    // A class without a ProgID counts as not registered.
    if (c == nullptr || c->progid.empty()) return REGDB_E_CLASSNOTREG;
    *ppszProgID = task_string(c->progid);
    // An empty description or version-independent ProgID leaves that output null.
    if (!c->description.empty()) *ppszUserType = task_string(c->description);
    if (!c->vi_progid.empty()) *ppszVerIndProgID = task_string(c->vi_progid);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CLSIDFromProgID(LPCOLESTR szProgId, LPCLSID clsid) override {
    return ::CLSIDFromProgID(szProgId, clsid);
  }

 private:
  ~ServerList() { object_destroyed(); }
  std::atomic<ULONG> refs_{1};
};

// One class object for the process; it lives until the process ends.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      // No AddRef is made, as the count is not tracked.
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a static object, so reference counts are not tracked and it is never deleted.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* list = new (std::nothrow) ServerList;
    if (list == nullptr) return E_OUTOFMEMORY;
    // QueryInterface adds a reference on success; Release then drops the one from construction, so
    // on E_NOINTERFACE the new list is deleted.
    const HRESULT hr = list->QueryInterface(riid, ppv);
    list->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

IClassFactory* builtin_opcenum_factory() {
  // A function-local static: every call returns the same factory, created on first use.
  static Factory factory;
  return &factory;
}

}  // namespace standin::detail

#endif
