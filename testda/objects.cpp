// The test server's COM objects: class factory, server object (connection),
// group and string enumerator.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "internal.h"
#include "testda/testda.h"

namespace testda {
namespace {

using detail::count_object;

// One process-wide counter hands out the server handles for both items and groups. No two handles
// it gives out are equal, across devices, connections and groups alike. AddGroup also reads its
// current value to name a group that was given no name.
std::atomic<OPCHANDLE> g_next_handle{1};

// Wraps an interface method body. Any exception, including the std::bad_alloc thrown by
// task_string and task_array, becomes the method's E_UNEXPECTED result.
template <typename F>
HRESULT safe(F&& f) {
  try {
    return f();
  } catch (...) {
    return E_UNEXPECTED;  // no exception crosses an interface method
  }
}

// Copies s and its terminator into CoTaskMemAlloc memory, which the receiving client frees with
// CoTaskMemFree. For example, a 3-character string takes 4 WCHARs. A failed allocation throws, and
// safe turns that into E_UNEXPECTED.
LPWSTR task_string(const wstring& s) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return out;
}

template <typename T>
T* task_array(std::size_t n) {
  // Allocates at least one element even when n is 0, so a successful call never returns null.
  auto* out = static_cast<T*>(CoTaskMemAlloc(std::max<std::size_t>(n, 1) * sizeof(T)));
  if (out == nullptr) throw std::bad_alloc();
  // The zero fill matters. Embedded pointers such as pBlob and szVendorInfo start null, every
  // HRESULT slot starts as S_OK, and a field the code never sets reads as zero.
  std::memset(static_cast<void*>(out), 0, std::max<std::size_t>(n, 1) * sizeof(T));
  return out;
}

// Installs text as the calling thread's COM error description, as a rule's error_info asks. If
// CreateErrorInfo fails it does nothing. The copy exists because SetDescription takes a non-const
// pointer. Each Release here drops only this function's own reference.
void set_error_info(const wstring& text) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create))) return;
  wstring copy = text;
  create->SetDescription(copy.data());
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
}

// Counts the call and answers whether the object may proceed (S_OK) or is
// dead (the loss code). Runs under the device lock.
HRESULT enter(State& s, const char* method, int generation, std::thread::id owner) {
  // The call is counted before any liveness check, so calls on dead or stale objects still show up
  // in calls.
  ++s.calls[method];
  // owner is the thread that built the object. A call from any other thread is tallied, but only
  // while check_threads is set.
  if (s.check_threads && owner != std::this_thread::get_id()) ++s.thread_violations;
  // The generation is checked before down. Objects from before a restart therefore keep answering
  // stale_error, even while the current generation is itself down.
  if (generation != s.generation) return s.stale_error;
  if (s.down) return s.loss_error;
  // A countdown to death. For example, with die_after_calls = 2, the next two calls pass and take
  // it to 1 and then 0. The third call sees 0, disarms the countdown to -1, kills the device and
  // answers with the loss code that kill_locked leaves.
  if (s.die_after_calls == 0) {
    s.die_after_calls = -1;
    detail::kill_locked(s, s.die_error);
    return s.loss_error;
  }
  if (s.die_after_calls > 0) --s.die_after_calls;
  return S_OK;
}

// Scans the rules in order and returns a copy of the first that fires. A rule matches a call when
// its method is the same and it is not used up (times is 0). A group or source filter also
// requires the call to supply an equal value. A matching rule that is still skipping uses up one
// skip and lets later rules try the same call. For example, with skip 1 and times 2, the first
// match passes, the next two fire, and later calls are ignored.
std::optional<Rule> fire(State& s, std::string_view method, const wstring* group = nullptr,
                         std::optional<OPCDATASOURCE> source = std::nullopt) {
  for (Rule& r : s.rules) {
    if (r.method != method || r.times == 0) continue;
    if (r.group && (group == nullptr || *r.group != *group)) continue;
    if (r.source && (!source || *r.source != *source)) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    if (r.times > 0) --r.times;
    if (!r.error_info.empty()) set_error_info(r.error_info);
    return r;
  }
  return std::nullopt;
}

// The fail and null_out shapes end the call at once with r->hr. The other two shapes let the call
// run and then drop one of its output arrays.
bool whole_call(const std::optional<Rule>& r) {
  return r && (r->shape == Rule::Shape::fail || r->shape == Rule::Shape::null_out);
}

// Splits a 64-bit tick count into the low and high DWORDs. For example, 0x100000002 becomes low 2
// and high 1.
FILETIME filetime(std::int64_t ticks) {
  const auto u = static_cast<std::uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(u), static_cast<DWORD>(u >> 32)};
}

// ---- value conversion for writes ---------------------------------------------

bool numeric(const VARIANT& v, double* out) {
  // Reads any numeric VARIANT as a double. Strings, arrays and by-reference values return false,
  // which makes convert answer OPC_E_BADTYPE.
  switch (v.vt) {
    case VT_I1:
      *out = v.cVal;
      return true;
    case VT_UI1:
      *out = v.bVal;
      return true;
    case VT_I2:
      *out = v.iVal;
      return true;
    case VT_UI2:
      *out = v.uiVal;
      return true;
    case VT_I4:
      *out = v.lVal;
      return true;
    case VT_UI4:
      *out = v.ulVal;
      return true;
    case VT_INT:
      *out = v.intVal;
      return true;
    case VT_UINT:
      *out = v.uintVal;
      return true;
    case VT_I8:
      *out = static_cast<double>(v.llVal);
      return true;
    case VT_UI8:
      *out = static_cast<double>(v.ullVal);
      return true;
    case VT_R4:
      *out = v.fltVal;
      return true;
    case VT_R8:
      *out = v.dblVal;
      return true;
    case VT_DATE:
      *out = v.date;
      return true;
    // Matches VARIANT_TRUE's value of -1, so a bool round-trips through the numeric path.
    case VT_BOOL:
      *out = v.boolVal != 0 ? -1 : 0;
      return true;
    // Currency is stored scaled by 10000. For example, an int64 of 123456 reads as 12.3456.
    case VT_CY:
      *out = static_cast<double>(v.cyVal.int64) / 10000.0;
      return true;
    default:
      return false;
  }
}

// Coerces a written value to the leaf's canonical type. When the types are equal, or the target is
// VT_EMPTY, the value is copied as is. This is the only way strings and arrays can be written.
// Otherwise the input must be numeric and the target a plain, non-array type. NaN is a range
// error, and out-of-range results become OPC_E_RANGE rather than being clamped.
HRESULT convert(const VARIANT& in, VARTYPE target, Value& out) {
  if (target == VT_EMPTY || in.vt == target) {
    out = Value::copy_of(in);
    return S_OK;
  }
  double d = 0;
  if ((target & ~VT_TYPEMASK) != 0 || !numeric(in, &d)) return OPC_E_BADTYPE;
  if (std::isnan(d)) return OPC_E_RANGE;
  VARIANT v;
  VariantInit(&v);
  // Rounds with nearbyint and then range-checks. For example, writing 254.6 to a VT_UI1 leaf
  // stores 255, while 300.4 rounds to 300 and fails with OPC_E_RANGE.
  auto integral = [&](double lo, double hi, auto& field) {
    const double r = std::nearbyint(d);
    if (r < lo || r > hi) return false;
    field = static_cast<std::remove_reference_t<decltype(field)>>(r);
    return true;
  };
  bool ok = true;
  switch (target) {
    case VT_I1:
      ok = integral(-128, 127, v.cVal);
      break;
    case VT_UI1:
      ok = integral(0, 255, v.bVal);
      break;
    case VT_I2:
      ok = integral(-32768, 32767, v.iVal);
      break;
    case VT_UI2:
      ok = integral(0, 65535, v.uiVal);
      break;
    case VT_I4:
      ok = integral(-2147483648.0, 2147483647.0, v.lVal);
      break;
    case VT_INT:
      ok = integral(-2147483648.0, 2147483647.0, v.intVal);
      break;
    case VT_UI4:
      ok = integral(0, 4294967295.0, v.ulVal);
      break;
    case VT_UINT:
      ok = integral(0, 4294967295.0, v.uintVal);
      break;
    case VT_I8:
      // These bounds sit just inside the exact 64-bit limits, so every value that passes converts
      // without overflow.
      ok = integral(-9.2e18, 9.2e18, v.llVal);
      break;
    case VT_UI8:
      ok = integral(0, 1.8e19, v.ullVal);
      break;
    case VT_R4:
      // Infinities and magnitudes above the largest float fail. Values inside that range are
      // narrowed, and any precision loss is accepted.
      ok = std::fabs(d) <= std::numeric_limits<float>::max();
      v.fltVal = static_cast<float>(d);
      break;
    case VT_R8:
      v.dblVal = d;
      break;
    case VT_DATE:
      v.date = d;
      break;
    // Any nonzero number becomes VARIANT_TRUE. For example, 0.5 is true.
    case VT_BOOL:
      v.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VT_CY: {
      // Scales by 10000 before rounding. For example, 1.23456 becomes 12346, which reads back as
      // 1.2346.
      const double r = std::nearbyint(d * 10000.0);
      ok = std::fabs(r) < 9.2e18;
      v.cyVal.int64 = static_cast<LONGLONG>(r);
      break;
    }
    // Reached only when the input's type differs from the target, for example a number written to
    // a VT_BSTR leaf.
    default:
      return OPC_E_BADTYPE;
  }
  if (!ok) return OPC_E_RANGE;
  // The type is set only after the field is filled. adopt then moves ownership into out, which
  // leaves v empty.
  v.vt = target;
  out = Value::adopt(v);
  return S_OK;
}

// ---- string enumerator ---------------------------------------------------------------

class StringEnum final : public IEnumString {
 public:
  // Enumerates its own copy of the names, with pos_ as the index of the next one to hand out.
  // Holding the device pointer keeps the device alive. gen_ lets Next fail once the device dies or
  // restarts.
  StringEnum(std::shared_ptr<Device> dev, int gen, std::vector<wstring> items, std::size_t pos)
      : dev_(std::move(dev)), gen_(gen), items_(std::move(items)), pos_(pos) {
    count_object(+1);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumString) {
      *ppv = static_cast<IEnumString*>(this);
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
  // Next alone goes through enter and the rules. Any rule that fires ends the call with r->hr and
  // zero fetched, whatever its shape.
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override {
    return safe([&]() -> HRESULT {
      {
        std::lock_guard lock(dev_->mutex());
        State& s = dev_->state();
        const HRESULT alive = enter(s, "EnumString.Next", gen_, owner_);
        if (FAILED(alive)) return alive;
        if (auto r = fire(s, "EnumString.Next")) {
          if (pceltFetched != nullptr) *pceltFetched = 0;
          return r->hr;
        }
      }
      // The argument checks come after the lock is released, since they touch only this
      // enumerator. As in the IEnumString contract, the fetched-count pointer may be null only
      // when asking for exactly one string.
      if (rgelt == nullptr || (pceltFetched == nullptr && celt != 1)) return E_INVALIDARG;
      ULONG n = 0;
      while (n < celt && pos_ < items_.size()) rgelt[n++] = task_string(items_[pos_++]);
      if (pceltFetched != nullptr) *pceltFetched = n;
      // For example, with 5 names, pos_ at 3 and celt 4, Next hands out 2 strings, reports 2 and
      // returns S_FALSE.
      return n == celt ? S_OK : S_FALSE;
    });
  }
  // Skip, Reset and Clone do not go through enter. They work on a dead device and are not counted.
  // For example, with 5 names, pos_ at 3 and celt 4, Skip moves pos_ to 5 and returns S_FALSE.
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    const std::size_t left = items_.size() - pos_;
    pos_ += std::min<std::size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  // The copy starts at the same position with one reference, which belongs to the caller.
  HRESULT STDMETHODCALLTYPE Clone(IEnumString** ppenum) override {
    if (ppenum == nullptr) return E_INVALIDARG;
    return safe([&] {
      *ppenum = new StringEnum(dev_, gen_, items_, pos_);
      return S_OK;
    });
  }

 private:
  // The destructor is private, so only Release's last reference deletes the object.
  ~StringEnum() { count_object(-1); }
  std::shared_ptr<Device> dev_;
  int gen_;
  std::thread::id owner_ = std::this_thread::get_id();
  // The initial reference belongs to whoever created the object.
  std::atomic<ULONG> refs_{1};
  std::vector<wstring> items_;
  std::size_t pos_;
};

// ---- group -------------------------------------------------------------------------------

class Group final : public IOPCItemMgt, public IOPCSyncIO {
 public:
  // A group owns its items, keyed by server handle, and simulates a cache for them. Its active
  // state and revised rate are fixed at creation. The constructor must run under the device lock,
  // as AddGroup does.
  Group(std::shared_ptr<Device> dev, int gen, wstring name, bool active, DWORD rate,
        OPCHANDLE handle)
      : dev_(std::move(dev)),
        gen_(gen),
        name_(std::move(name)),
        active_(active),
        rate_(rate),
        handle_(handle) {
    count_object(+1);
    ++dev_->state().live_groups;  // created under the device lock
  }

  const wstring& name() const { return name_; }
  // Set when the connection drops the group or refuses it. From then on AddItems, Read and Write
  // answer E_FAIL to any reference the client still holds.
  void mark_removed() { removed_ = true; }

  // Checks liveness without counting a call. group_missing hides an interface even when the group
  // supports it. IUnknown always answers with the IOPCItemMgt pointer, which keeps the object's
  // identity stable.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    std::lock_guard lock(dev_->mutex());
    State& s = dev_->state();
    if (gen_ != s.generation) return s.stale_error;
    if (s.down) return s.loss_error;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IOPCItemMgt*>(this);
    } else if (riid == IID_IOPCItemMgt && !s.group_missing.count("IOPCItemMgt")) {
      *ppv = static_cast<IOPCItemMgt*>(this);
    } else if (riid == IID_IOPCSyncIO && !s.group_missing.count("IOPCSyncIO")) {
      *ppv = static_cast<IOPCSyncIO*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // The call is recorded before any rule, removed-group or argument check, so even rejected calls
  // appear in add_items.
  HRESULT STDMETHODCALLTYPE AddItems(DWORD dwCount, OPCITEMDEF* pItemArray,
                                     OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) override {
    return safe([&]() -> HRESULT {
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      if (ppAddResults != nullptr) *ppAddResults = nullptr;
      if (ppErrors != nullptr) *ppErrors = nullptr;
      const HRESULT alive = enter(s, "AddItems", gen_, owner_);
      if (FAILED(alive)) return alive;
      AddItemsCall call{name_, {}};
      // The recording loop stops at once when the item array is null.
      for (DWORD i = 0; pItemArray != nullptr && i < dwCount; ++i) {
        const OPCITEMDEF& d = pItemArray[i];
        call.items.push_back({d.szAccessPath ? wstring(d.szAccessPath) : wstring(),
                              d.szItemID ? wstring(d.szItemID) : wstring(), d.bActive, d.hClient,
                              d.dwBlobSize, d.pBlob != nullptr, d.vtRequestedDataType});
      }
      s.add_items.push_back(std::move(call));
      const auto rule = fire(s, "AddItems", &name_);
      if (whole_call(rule)) return rule->hr;
      if (removed_) return E_FAIL;
      if (dwCount == 0 || pItemArray == nullptr || ppAddResults == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
      }
      auto* results = task_array<OPCITEMRESULT>(dwCount);
      auto* errors = task_array<HRESULT>(dwCount);
      bool any_failed = false;
      // now becomes each item's active_since, so an active item's cache fills one update period
      // after it is added.
      const std::int64_t now = dev_->now_locked();
      for (DWORD i = 0; i < dwCount; ++i) {
        const OPCITEMDEF& d = pItemArray[i];
        const wstring id = d.szItemID ? wstring(d.szItemID) : wstring();
        // The checks run in a fixed order: a missing or empty id, then the leaf's add_error, then
        // refuse_active. refuse_active applies only when both the item and this group are active.
        // A failed item gets no handle, and its result entry stays zeroed.
        Leaf* leaf = s.find_leaf(id);
        HRESULT hr = S_OK;
        if (leaf == nullptr) {
          hr = id.empty() ? OPC_E_INVALIDITEMID : OPC_E_UNKNOWNITEMID;
        } else if (FAILED(leaf->add_error)) {
          hr = leaf->add_error;
        } else if (FAILED(leaf->refuse_active) && d.bActive && active_) {
          hr = leaf->refuse_active;
        }
        errors[i] = hr;
        if (FAILED(hr)) {
          any_failed = true;
          continue;
        }
        // Successful items are added with the group's active flag ignored. Whether the cache
        // serves them is decided at read time.
        const OPCHANDLE h = g_next_handle++;
        Item item;
        item.id = id;
        item.active = d.bActive != FALSE;
        item.client = d.hClient;
        item.active_since = now;
        items_.emplace(h, std::move(item));
        results[i].hServer = h;
        results[i].vtCanonicalDataType = leaf->canonical;
        results[i].dwAccessRights = leaf->rights;
        // The blob is 4 zero bytes in its own CoTaskMemAlloc block, which the client must free.
        if (leaf->blob) {
          results[i].pBlob = task_array<BYTE>(4);
          results[i].dwBlobSize = 4;
        }
      }
      // The items stay added, but the client never learns their handles. Freeing each pBlob along
      // with the array is a no-op for entries without a blob.
      if (rule && rule->shape == Rule::Shape::null_results) {
        for (DWORD i = 0; i < dwCount; ++i) CoTaskMemFree(results[i].pBlob);
        CoTaskMemFree(results);
        results = nullptr;
      }
      if (rule && rule->shape == Rule::Shape::null_errors) {
        CoTaskMemFree(errors);
        errors = nullptr;
      }
      *ppAddResults = results;
      *ppErrors = errors;
      // S_FALSE means at least one item failed, and it is returned even when every item failed.
      return any_failed ? S_FALSE : S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE ValidateItems(DWORD, OPCITEMDEF*, BOOL, OPCITEMRESULT**,
                                          HRESULT**) override {
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE RemoveItems(DWORD dwCount, OPCHANDLE* phServer,
                                        HRESULT** ppErrors) override {
    return safe([&]() -> HRESULT {
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      if (ppErrors != nullptr) *ppErrors = nullptr;
      const HRESULT alive = enter(s, "RemoveItems", gen_, owner_);
      if (FAILED(alive)) return alive;
      // HandlesCall's source field means something only for Read. It is filled with OPC_DS_CACHE
      // so the record is complete.
      s.remove_items.push_back({name_, OPC_DS_CACHE,
                                phServer ? std::vector<OPCHANDLE>(phServer, phServer + dwCount)
                                         : std::vector<OPCHANDLE>{}});
      // Any rule shape returns its hr with no errors array. Unlike AddItems, this method removes
      // items from a group that has already been removed.
      if (auto r = fire(s, "RemoveItems", &name_)) return r->hr;
      if (dwCount == 0 || phServer == nullptr || ppErrors == nullptr) return E_INVALIDARG;
      auto* errors = task_array<HRESULT>(dwCount);
      bool any_failed = false;
      for (DWORD i = 0; i < dwCount; ++i) {
        // A handle listed twice is removed the first time. The second time it gets
        // OPC_E_INVALIDHANDLE.
        errors[i] = items_.erase(phServer[i]) == 1 ? S_OK : OPC_E_INVALIDHANDLE;
        any_failed |= FAILED(errors[i]);
      }
      *ppErrors = errors;
      return any_failed ? S_FALSE : S_OK;
    });
  }

  // This method is counted but neither recorded nor subject to rules.
  HRESULT STDMETHODCALLTYPE SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                           HRESULT** ppErrors) override {
    return safe([&]() -> HRESULT {
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "SetActiveState", gen_, owner_);
      if (FAILED(alive)) return alive;
      if (dwCount == 0 || phServer == nullptr || ppErrors == nullptr) return E_INVALIDARG;
      auto* errors = task_array<HRESULT>(dwCount);
      bool any_failed = false;
      const std::int64_t now = dev_->now_locked();
      for (DWORD i = 0; i < dwCount; ++i) {
        auto it = items_.find(phServer[i]);
        if (it == items_.end()) {
          errors[i] = OPC_E_INVALIDHANDLE;
          any_failed = true;
          continue;
        }
        // Only a switch from inactive to active restarts the wait. The next cache read within one
        // update period then reports the initial quality. Activating an item that is already
        // active keeps its cache.
        if (!it->second.active && bActive) {
          it->second.active_since = now;
          it->second.has_update = false;
        }
        it->second.active = bActive != FALSE;
      }
      *ppErrors = errors;
      return any_failed ? S_FALSE : S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE SetClientHandles(DWORD, OPCHANDLE*, OPCHANDLE*, HRESULT**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetDatatypes(DWORD, OPCHANDLE*, VARTYPE*, HRESULT**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateEnumerator(REFIID, LPUNKNOWN* ppUnk) override {
    if (ppUnk != nullptr) *ppUnk = nullptr;
    return E_NOTIMPL;
  }

  // Runs in two locked phases. The first counts, records, applies the rule and checks the
  // arguments, copying the hook and delay for device reads only. The hook and sleep then run
  // unlocked. The second phase checks liveness again, because the device may have been killed or
  // restarted meanwhile. The call is not counted a second time.
  HRESULT STDMETHODCALLTYPE Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                                 OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override {
    return safe([&]() -> HRESULT {
      if (ppItemValues != nullptr) *ppItemValues = nullptr;
      if (ppErrors != nullptr) *ppErrors = nullptr;
      std::function<void()> hook;
      int delay_ms = 0;
      std::optional<Rule> rule;
      {
        std::lock_guard lock(dev_->mutex());
        State& s = dev_->state();
        const HRESULT alive = enter(s, "Read", gen_, owner_);
        if (FAILED(alive)) return alive;
        // The source is recorded as given, even when it is neither cache nor device.
        s.reads.push_back({name_, dwSource,
                           phServer ? std::vector<OPCHANDLE>(phServer, phServer + dwCount)
                                    : std::vector<OPCHANDLE>{}});
        rule = fire(s, "Read", &name_, dwSource);
        if (whole_call(rule)) return rule->hr;
        if (removed_) return E_FAIL;
        if (dwCount == 0 || phServer == nullptr || ppItemValues == nullptr || ppErrors == nullptr ||
            (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE)) {
          return E_INVALIDARG;
        }
        if (dwSource == OPC_DS_DEVICE) {
          hook = s.device_read_hook;
          delay_ms = s.device_delay_ms;
        }
      }
      // A slow device: outside the lock, so that other calls go on.
      if (hook) hook();
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));

      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      if (gen_ != s.generation) return s.stale_error;
      if (s.down) return s.loss_error;
      auto* states = task_array<OPCITEMSTATE>(dwCount);
      auto* errors = task_array<HRESULT>(dwCount);
      // Every value starts as a valid VT_EMPTY, including those of failed items.
      for (DWORD i = 0; i < dwCount; ++i) VariantInit(&states[i].vDataValue);
      bool any_failed = false;
      const std::int64_t now = dev_->now_locked();
      for (DWORD i = 0; i < dwCount; ++i) {
        errors[i] = read_one(s, dwSource, phServer[i], now, states[i]);
        any_failed |= FAILED(errors[i]);
      }
      // Clearing first frees any strings or arrays the reads copied in, so dropping the array
      // leaks nothing.
      if (rule && rule->shape == Rule::Shape::null_results) {
        for (DWORD i = 0; i < dwCount; ++i) VariantClear(&states[i].vDataValue);
        CoTaskMemFree(states);
        states = nullptr;
      }
      if (rule && rule->shape == Rule::Shape::null_errors) {
        CoTaskMemFree(errors);
        errors = nullptr;
      }
      *ppItemValues = states;
      *ppErrors = errors;
      return any_failed ? S_FALSE : S_OK;
    });
  }

  // The values are deep-copied into the record before any check. Recording needs both the handle
  // and value arrays.
  HRESULT STDMETHODCALLTYPE Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                  HRESULT** ppErrors) override {
    return safe([&]() -> HRESULT {
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      if (ppErrors != nullptr) *ppErrors = nullptr;
      const HRESULT alive = enter(s, "Write", gen_, owner_);
      if (FAILED(alive)) return alive;
      WriteCall call{name_, {}, {}};
      for (DWORD i = 0; phServer != nullptr && pItemValues != nullptr && i < dwCount; ++i) {
        call.handles.push_back(phServer[i]);
        call.values.push_back(Value::copy_of(pItemValues[i]));
      }
      s.writes.push_back(std::move(call));
      const auto rule = fire(s, "Write", &name_);
      if (whole_call(rule)) return rule->hr;
      if (removed_) return E_FAIL;
      if (dwCount == 0 || phServer == nullptr || pItemValues == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
      }
      auto* errors = task_array<HRESULT>(dwCount);
      bool any_failed = false;
      const std::int64_t now = dev_->now_locked();
      for (DWORD i = 0; i < dwCount; ++i) {
        errors[i] = write_one(s, phServer[i], pItemValues[i], now);
        any_failed |= FAILED(errors[i]);
      }
      if (rule && rule->shape == Rule::Shape::null_errors) {
        CoTaskMemFree(errors);
        errors = nullptr;
      }
      *ppErrors = errors;
      return any_failed ? S_FALSE : S_OK;
    });
  }

 private:
  // The group's view of one item: its cached value, quality and timestamp. It also keeps when the
  // item became active and when its cache was last refreshed.
  struct Item {
    wstring id;
    bool active = false;
    OPCHANDLE client = 0;
    std::int64_t active_since = 0;
    bool has_update = false;
    std::int64_t last_update = 0;
    Value cached;
    WORD quality = 0;
    std::int64_t timestamp = 0;
  };

  // Takes the device lock. The last Release must therefore never happen while that lock is held,
  // which is why RemoveGroup and the connection release groups outside it.
  ~Group() {
    count_object(-1);
    std::lock_guard lock(dev_->mutex());
    --dev_->state().live_groups;
  }

  // Copies the leaf's current value into the cache. The timestamp is the leaf's fixed one, or now
  // when the leaf has none.
  static void update(Item& item, const Leaf& leaf, std::int64_t now) {
    item.cached = leaf.value;
    item.quality = leaf.quality;
    item.timestamp = leaf.timestamp.value_or(now);
    item.last_update = now;
    item.has_update = true;
  }

  // hClient and a timestamp of now are filled in before any failure, so even failed entries carry
  // them.
  HRESULT read_one(State& s, OPCDATASOURCE source, OPCHANDLE h, std::int64_t now,
                   OPCITEMSTATE& out) {
    auto it = items_.find(h);
    if (it == items_.end()) return OPC_E_INVALIDHANDLE;
    Item& item = it->second;
    out.hClient = item.client;
    out.ftTimeStamp = filetime(now);
    Leaf* leaf = s.find_leaf(item.id);
    if (leaf == nullptr) return OPC_E_UNKNOWNITEMID;  // removed from the address space
    if ((leaf->rights & OPC_READABLE) == 0) return OPC_E_BADRIGHTS;
    // A device read also refreshes the cache, and later cache reads see that value.
    if (source == OPC_DS_DEVICE) {
      if (FAILED(leaf->device_error)) return leaf->device_error;
      update(item, *leaf, now);
    } else {
      if (FAILED(leaf->cache_error)) return leaf->cache_error;
      // An inactive item or group reads as OPC_QUALITY_OUT_OF_SERVICE with an empty value.
      if (!active_ || !item.active) {
        out.wQuality = OPC_QUALITY_OUT_OF_SERVICE;
        return S_OK;
      }
      if (leaf->cache_never_fills) {
        out.wQuality = s.initial_cache_quality;
        return S_OK;
      }
      // The rate is in milliseconds and the clock in 100-ns ticks. For example, a rate of 500
      // gives a period of 5,000,000 ticks, and a rate of 0 counts as 1 ms. The first update is due
      // one period after activation, and each later one a period after the last.
      const std::int64_t period = std::max<std::int64_t>(rate_, 1) * 10000;
      const std::int64_t due = (item.has_update ? item.last_update : item.active_since) + period;
      if (now >= due) update(item, *leaf, now);
      if (!item.has_update) {
        out.wQuality = s.initial_cache_quality;
        return S_OK;
      }
    }
    out.wQuality = item.quality;
    out.ftTimeStamp = filetime(item.timestamp);
    // If copying the cached value fails, that failure becomes this item's error code.
    return Value::copy(out.vDataValue, item.cached.get());
  }

  // The checks run in order: a known handle, a leaf still present, write rights, then a forced
  // failing write_result. Only after those is the value converted and stored in the leaf.
  HRESULT write_one(State& s, OPCHANDLE h, const VARIANT& value, std::int64_t now) {
    auto it = items_.find(h);
    if (it == items_.end()) return OPC_E_INVALIDHANDLE;
    Leaf* leaf = s.find_leaf(it->second.id);
    if (leaf == nullptr) return OPC_E_UNKNOWNITEMID;
    if ((leaf->rights & OPC_WRITEABLE) == 0) return OPC_E_BADRIGHTS;
    if (FAILED(leaf->write_result)) return leaf->write_result;
    Value converted;
    const HRESULT hr = convert(value, leaf->canonical, converted);
    if (FAILED(hr)) return hr;
    leaf->value = converted;
    // The cache stays valid only if it was refreshed at or after this write's time. Otherwise the
    // next cache read whose period has passed picks up the written value. Within the first period
    // after activation, it still reports the initial quality.
    it->second.has_update = it->second.has_update && it->second.last_update >= now;
    // A forced success code such as OPC_S_CLAMP is returned after the converted value has been
    // stored unchanged.
    return leaf->write_result;
  }

  std::shared_ptr<Device> dev_;
  // The device generation at creation. A restart makes every method fail with stale_error.
  int gen_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<ULONG> refs_{1};
  wstring name_;
  bool active_;
  DWORD rate_;
  OPCHANDLE handle_;
  bool removed_ = false;
  std::map<OPCHANDLE, Item> items_;
};

// ---- server object (one connection) ---------------------------------------------------

bool wildcard(const WCHAR* p, const WCHAR* s) {
  if (*p == 0) return *s == 0;
  if (*p == u'*') return wildcard(p + 1, s) || (*s != 0 && wildcard(p, s + 1));
  if (*s == 0) return false;
  return (*p == u'?' || *p == *s) && wildcard(p + 1, s + 1);
}

// One client connection. It holds a reference to each of its groups, the browse position as a path
// of branch names from the root, and the locale that the two-argument GetErrorString uses.
class Connection final : public IOPCServer, public IOPCCommon, public IOPCBrowseServerAddressSpace {
 public:
  Connection(std::shared_ptr<Device> dev, int gen) : dev_(std::move(dev)), gen_(gen) {
    count_object(+1);
    ++dev_->state().live_connections;  // created under the device lock
  }

  // server_missing makes an interface answer E_NOINTERFACE. server_null makes it answer S_OK with
  // a null pointer. Neither affects IUnknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    std::lock_guard lock(dev_->mutex());
    State& s = dev_->state();
    if (gen_ != s.generation) return s.stale_error;
    if (s.down) return s.loss_error;
    const char* name = nullptr;
    void* itf = nullptr;
    if (riid == IID_IUnknown) {
      itf = static_cast<IOPCServer*>(this);
    } else if (riid == IID_IOPCServer) {
      name = "IOPCServer", itf = static_cast<IOPCServer*>(this);
    } else if (riid == IID_IOPCCommon) {
      name = "IOPCCommon", itf = static_cast<IOPCCommon*>(this);
    } else if (riid == IID_IOPCBrowseServerAddressSpace) {
      name = "IOPCBrowseServerAddressSpace", itf = static_cast<IOPCBrowseServerAddressSpace*>(this);
    } else {
      return E_NOINTERFACE;
    }
    if (name != nullptr && s.server_missing.count(name)) return E_NOINTERFACE;
    if (name != nullptr && s.server_null.count(name)) return S_OK;  // misbehaving: no object
    *ppv = itf;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IOPCServer
  HRESULT STDMETHODCALLTYPE AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                     OPCHANDLE hClientGroup, LONG* pTimeBias,
                                     FLOAT* pPercentDeadband, DWORD dwLCID,
                                     OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                                     REFIID riid, LPUNKNOWN* ppUnk) override {
    // The body computes the result under the lock. A refused group is released only after the lock
    // is gone, because its destructor takes the lock.
    const HRESULT result = safe([&]() -> HRESULT {
      if (ppUnk != nullptr) *ppUnk = nullptr;
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "AddGroup", gen_, owner_);
      if (FAILED(alive)) return alive;
      wstring name = szName ? wstring(szName) : wstring();
      s.add_groups.push_back(
          {name, bActive, dwRequestedUpdateRate, hClientGroup, pTimeBias != nullptr,
           pPercentDeadband ? std::optional<float>(*pPercentDeadband) : std::nullopt, dwLCID,
           riid});
      auto rule = fire(s, "AddGroup", &name);
      // Only the fail shape stops the call here. The other shapes create the group but hand out no
      // interface.
      if (rule && rule->shape == Rule::Shape::fail) return rule->hr;
      if (phServerGroup == nullptr || pRevisedUpdateRate == nullptr || ppUnk == nullptr) {
        return E_INVALIDARG;
      }
      // Written as a negated range test, so a NaN deadband is rejected as well.
      if (pPercentDeadband != nullptr &&
          !(*pPercentDeadband >= 0.0f && *pPercentDeadband <= 100.0f)) {
        return E_INVALIDARG;
      }
      // For example, with the counter at 7 an unnamed group becomes "group-7". The handle taken
      // just below then usually carries the same number.
      if (name.empty()) name = platform::to_wide("group-" + std::to_string(g_next_handle.load()));
      for (const auto& [h, g] : groups_) {
        if (g->name() == name) return OPC_E_DUPLICATENAME;
      }
      // The limit counts only this connection's groups.
      if (s.group_limit > 0 && static_cast<int>(groups_.size()) >= s.group_limit) {
        return s.group_limit_error;
      }
      // The rate is revised up to min_rate. For example, with min_rate 100, a request of 50 gets
      // 100 and OPC_S_UNSUPPORTEDRATE.
      const DWORD revised = std::max(dwRequestedUpdateRate, s.min_rate);
      const OPCHANDLE handle = g_next_handle++;
      auto* group = new Group(dev_, gen_, name, bActive != FALSE, revised, handle);
      if (!rule) {  // hand out the asked interface, or refuse the whole group
        if ((riid == IID_IOPCItemMgt && s.group_missing.count("IOPCItemMgt")) ||
            (riid == IID_IOPCSyncIO && s.group_missing.count("IOPCSyncIO")) ||
            !(riid == IID_IUnknown || riid == IID_IOPCItemMgt || riid == IID_IOPCSyncIO)) {
          // The whole group is refused. It is marked removed and kept in pending_release_, so its
          // only reference is dropped after the lock is released.
          group->mark_removed();
          pending_release_ = group;
          return E_NOINTERFACE;
        }
        group->AddRef();
        *ppUnk = riid == IID_IOPCSyncIO ? static_cast<IUnknown*>(static_cast<IOPCSyncIO*>(group))
                                        : static_cast<IUnknown*>(static_cast<IOPCItemMgt*>(group));
      }
      // This keeps the creation reference. The client's reference is the one taken by AddRef
      // above.
      groups_[handle] = group;  // the connection's reference
      *phServerGroup = handle;
      *pRevisedUpdateRate = revised;
      // A non-failing rule leaves the group registered with a handle and returns the rule's hr
      // with no interface.
      if (rule) return rule->hr;  // success without an interface
      return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
    });
    release_pending();
    return result;
  }

  HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT dwError, LCID dwLocale,
                                           LPWSTR* ppString) override {
    return safe([&]() -> HRESULT {
      if (ppString != nullptr) *ppString = nullptr;
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "GetErrorString", gen_, owner_);
      if (FAILED(alive)) return alive;
      // Calls are recorded before the rules and before the locale check.
      s.error_string_calls.emplace_back(dwError, dwLocale);
      if (auto r = fire(s, "GetErrorString")) return r->hr;
      // Only locales listed in locales are accepted. The default list is 0 and 1033.
      if (ppString == nullptr || !s.locales.count(dwLocale)) return E_INVALIDARG;
      if (auto it = s.error_texts.find(dwError); it != s.error_texts.end()) {
        *ppString = task_string(it->second);
        return S_OK;
      }
      // What real servers do for codes of their own: ask the system.
      LPWSTR text = nullptr;
      const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                         FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                     nullptr, static_cast<DWORD>(dwError), 0,
                                     reinterpret_cast<LPWSTR>(&text), 0, nullptr);
      // A code the system has no text for is answered with E_INVALIDARG.
      if (n == 0) return E_INVALIDARG;
      wstring copy(text, n);
      LocalFree(text);
      *ppString = task_string(copy);
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetGroupByName(LPCWSTR, REFIID, LPUNKNOWN* ppUnk) override {
    if (ppUnk != nullptr) *ppUnk = nullptr;
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
    return safe([&]() -> HRESULT {
      if (ppServerStatus != nullptr) *ppServerStatus = nullptr;
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "GetStatus", gen_, owner_);
      if (FAILED(alive)) return alive;
      if (auto r = fire(s, "GetStatus")) return r->hr;
      if (ppServerStatus == nullptr) return E_INVALIDARG;
      // The status comes back in one CoTaskMemAlloc block. The vendor string is a separate
      // allocation and stays null when vendor is unset.
      auto* st = task_array<OPCSERVERSTATUS>(1);
      st->ftStartTime = filetime(s.status.start_time);
      st->ftCurrentTime = filetime(s.status.current_time.value_or(dev_->now_locked()));
      st->ftLastUpdateTime = filetime(s.status.last_update_time);
      st->dwServerState = s.status.state;
      // The group count covers this connection only, not the whole device.
      st->dwGroupCount = static_cast<DWORD>(groups_.size());
      st->wMajorVersion = s.status.major;
      st->wMinorVersion = s.status.minor;
      st->wBuildNumber = s.status.build;
      if (s.status.vendor) st->szVendorInfo = task_string(*s.status.vendor);
      *ppServerStatus = st;
      return S_OK;
    });
  }

  // bForce is only recorded. A removed group is marked so that any reference the client still
  // holds answers E_FAIL. The connection's reference is dropped after the lock is released.
  HRESULT STDMETHODCALLTYPE RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
    Group* removed = nullptr;
    const HRESULT hr = safe([&]() -> HRESULT {
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "RemoveGroup", gen_, owner_);
      if (FAILED(alive)) return alive;
      s.remove_groups.emplace_back(hServerGroup, bForce);
      if (auto r = fire(s, "RemoveGroup")) return r->hr;
      auto it = groups_.find(hServerGroup);
      if (it == groups_.end()) return E_INVALIDARG;
      removed = it->second;
      removed->mark_removed();
      groups_.erase(it);
      return S_OK;
    });
    release_pending();
    if (removed != nullptr) removed->Release();  // outside the lock: its destructor locks
    return hr;
  }

  HRESULT STDMETHODCALLTYPE CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN* ppUnk) override {
    if (ppUnk != nullptr) *ppUnk = nullptr;
    return E_NOTIMPL;
  }

  // IOPCCommon
  HRESULT STDMETHODCALLTYPE SetLocaleID(LCID dwLcid) override {
    std::lock_guard lock(dev_->mutex());
    State& s = dev_->state();
    const HRESULT alive = enter(s, "SetLocaleID", gen_, owner_);
    if (FAILED(alive)) return alive;
    // Only a locale in locales is accepted. This method is counted but subject to no rules.
    if (!s.locales.count(dwLcid)) return E_INVALIDARG;
    locale_ = dwLcid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetLocaleID(LCID* pdwLcid) override {
    // A null pointer is rejected before enter, so such calls are not counted.
    if (pdwLcid == nullptr) return E_INVALIDARG;
    std::lock_guard lock(dev_->mutex());
    const HRESULT alive = enter(dev_->state(), "GetLocaleID", gen_, owner_);
    if (FAILED(alive)) return alive;
    *pdwLcid = locale_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override {
    return safe([&]() -> HRESULT {
      if (pdwCount == nullptr || pdwLcid == nullptr) return E_INVALIDARG;
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "QueryAvailableLocaleIDs", gen_, owner_);
      if (FAILED(alive)) return alive;
      *pdwLcid = task_array<LCID>(s.locales.size());
      *pdwCount = static_cast<DWORD>(s.locales.size());
      // The locales come out in ascending order, because the set is sorted. The default answer is
      // 0 and then 1033.
      std::copy(s.locales.begin(), s.locales.end(), *pdwLcid);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT dwError, LPWSTR* ppString) override {
    // Goes through the three-argument form, so the call is counted, recorded and subject to rules
    // there, with this connection's locale.
    return GetErrorString(dwError, locale_, ppString);
  }
  HRESULT STDMETHODCALLTYPE SetClientName(LPCWSTR szName) override {
    return safe([&]() -> HRESULT {
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "SetClientName", gen_, owner_);
      if (FAILED(alive)) return alive;
      // A null name is recorded as an empty string, and then gets E_INVALIDARG once the rules have
      // passed.
      s.client_names.push_back(szName ? wstring(szName) : wstring());
      if (auto r = fire(s, "SetClientName")) return r->hr;
      if (szName == nullptr) return E_INVALIDARG;
      return S_OK;
    });
  }

  // IOPCBrowseServerAddressSpace
  HRESULT STDMETHODCALLTYPE QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override {
    std::lock_guard lock(dev_->mutex());
    State& s = dev_->state();
    const HRESULT alive = enter(s, "QueryOrganization", gen_, owner_);
    if (FAILED(alive)) return alive;
    if (auto r = fire(s, "QueryOrganization")) return r->hr;
    if (pNameSpaceType == nullptr) return E_INVALIDARG;
    *pNameSpaceType = static_cast<OPCNAMESPACETYPE>(
        s.organization.value_or(s.flat ? OPC_NS_FLAT : OPC_NS_HIERARCHIAL));
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                                 LPCWSTR szString) override {
    return safe([&]() -> HRESULT {
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "ChangeBrowsePosition", gen_, owner_);
      if (FAILED(alive)) return alive;
      const wstring text = szString ? wstring(szString) : wstring();
      if (s.record_browses) s.position_changes.push_back({dwBrowseDirection, text, VT_EMPTY, 0});
      if (auto r = fire(s, "ChangeBrowsePosition")) return r->hr;
      // In a flat space every position change fails, but only after it has been recorded and the
      // rules applied.
      if (s.flat) return s.flat_browse_error;
      switch (dwBrowseDirection) {
        case OPC_BROWSE_UP:
          // Going up at the root fails unless up_at_root_succeeds is set.
          if (position_.empty()) return s.up_at_root_succeeds ? S_OK : E_FAIL;
          position_.pop_back();
          return S_OK;
        case OPC_BROWSE_DOWN: {
          Branch* here = resolve(s, position_);
          // The current path no longer exists in the edited tree.
          if (here == nullptr) return E_FAIL;
          for (Branch& b : here->branches) {
            if (b.name == text) {
              if (FAILED(b.enter_error)) return b.enter_error;
              position_.push_back(text);
              return S_OK;
            }
          }
          // Only branches can be entered. A leaf's name, or an unknown name, gets down_error.
          return s.down_error;
        }
        case OPC_BROWSE_TO: {
          if (text.empty()) {
            if (s.to_root_refused) return E_INVALIDARG;
            position_.clear();
            return S_OK;
          }
          if (s.to_path_refused) return E_INVALIDARG;
          std::vector<wstring> path;
          // Looks the target up by the branch's item id rather than its name. The first match in a
          // depth-first walk becomes the new path.
          if (!find_branch(s.root, text, path)) return E_INVALIDARG;
          position_ = std::move(path);
          return S_OK;
        }
      }
      // Any other direction value is rejected.
      return E_INVALIDARG;
    });
  }

  // The call is recorded, then a failing rule ends it, then the pointer is checked. A filter
  // holding '[' is refused. A non-failing rule returns its hr with no enumerator.
  HRESULT STDMETHODCALLTYPE BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                             LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                                             DWORD dwAccessRightsFilter,
                                             LPENUMSTRING* ppIEnumString) override {
    return safe([&]() -> HRESULT {
      if (ppIEnumString != nullptr) *ppIEnumString = nullptr;
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "BrowseOPCItemIDs", gen_, owner_);
      if (FAILED(alive)) return alive;
      const wstring filter = szFilterCriteria ? wstring(szFilterCriteria) : wstring();
      if (s.record_browses) {
        s.id_browses.push_back(
            {dwBrowseFilterType, filter, vtDataTypeFilter, dwAccessRightsFilter});
      }
      auto rule = fire(s, "BrowseOPCItemIDs");
      if (rule && rule->shape == Rule::Shape::fail) return rule->hr;
      if (ppIEnumString == nullptr) return E_INVALIDARG;
      if (filter.find(u'[') != wstring::npos) return OPC_E_INVALIDFILTER;  // no sets supported
      if (rule) return rule->hr;  // success without an enumerator
      std::vector<wstring> names;
      const WCHAR* f = filter.empty() ? nullptr : filter.c_str();
      // A leaf passes when its type matches, with VT_EMPTY matching any type, and when it has all
      // the requested rights bits. A rights filter of 0 passes every leaf. A non-empty text filter
      // must also match the name being shown.
      auto leaf_ok = [&](const Leaf& l, const wstring& shown) {
        return (vtDataTypeFilter == VT_EMPTY || l.canonical == vtDataTypeFilter) &&
               (l.rights & dwAccessRightsFilter) == dwAccessRightsFilter &&
               (f == nullptr || wildcard(f, shown.c_str()));
      };
      Branch* here = s.flat ? &s.root : resolve(s, position_);
      if (here == nullptr) return E_FAIL;
      // OPC_FLAT lists fully qualified item ids from the current branch downward. In a flat space
      // the whole tree is searched, and OPC_LEAF behaves the same way. Otherwise OPC_LEAF lists
      // the browse names of the current branch's leaves.
      if (dwBrowseFilterType == OPC_FLAT || (s.flat && dwBrowseFilterType == OPC_LEAF)) {
        collect_flat(*here, leaf_ok, names);
      } else if (dwBrowseFilterType == OPC_LEAF) {
        for (const Leaf& l : here->leaves) {
          if (leaf_ok(l, l.name)) names.push_back(l.name);
        }
      } else if (dwBrowseFilterType == OPC_BRANCH) {
        // A flat space has no branches to list. Branch names are filtered only by the text filter.
        if (!s.flat) {
          for (const Branch& b : here->branches) {
            if (f == nullptr || wildcard(f, b.name.c_str())) names.push_back(b.name);
          }
        }
      } else {
        return E_INVALIDARG;
      }
      const bool empty = names.empty();
      *ppIEnumString = new StringEnum(dev_, gen_, std::move(names), 0);
      // An empty result still hands out an enumerator, with S_FALSE.
      return empty ? S_FALSE : S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
    return safe([&]() -> HRESULT {
      if (szItemID != nullptr) *szItemID = nullptr;
      std::lock_guard lock(dev_->mutex());
      State& s = dev_->state();
      const HRESULT alive = enter(s, "GetItemID", gen_, owner_);
      if (FAILED(alive)) return alive;
      if (auto r = fire(s, "GetItemID")) return r->hr;
      if (szItemID == nullptr || szItemDataID == nullptr) return E_INVALIDARG;
      const wstring name(szItemDataID);
      // In a flat space the name must already be an item id, and it is returned unchanged.
      if (s.flat) {
        if (s.find_leaf(name) == nullptr) return E_INVALIDARG;
        *szItemID = task_string(name);
        return S_OK;
      }
      Branch* here = resolve(s, position_);
      if (here == nullptr) return E_FAIL;
      // An empty name asks for the current branch's own item id, including the root's.
      if (name.empty()) {
        *szItemID = task_string(here->item_id);
        return S_OK;
      }
      // Leaves are searched before branches, so a leaf and a branch sharing a name resolve to the
      // leaf.
      for (const Leaf& l : here->leaves) {
        if (l.name == name) {
          *szItemID = task_string(l.item_id);
          return S_OK;
        }
      }
      for (const Branch& b : here->branches) {
        if (b.name == name) {
          if (FAILED(b.item_id_error)) return b.item_id_error;
          *szItemID = task_string(b.item_id);
          return S_OK;
        }
      }
      return E_INVALIDARG;
    });
  }

  HRESULT STDMETHODCALLTYPE BrowseAccessPaths(LPCWSTR, LPENUMSTRING* ppIEnumString) override {
    if (ppIEnumString != nullptr) *ppIEnumString = nullptr;
    return E_NOTIMPL;
  }

 private:
  // Takes the groups out under the lock and then marks and releases them without it, because each
  // Group destructor takes the lock.
  ~Connection() {
    std::map<OPCHANDLE, Group*> groups;
    {
      std::lock_guard lock(dev_->mutex());
      groups.swap(groups_);
      --dev_->state().live_connections;
    }
    for (auto& [h, g] : groups) {
      g->mark_removed();
      g->Release();
    }
    release_pending();
    count_object(-1);
  }

  // Must be called only while the device lock is not held.
  void release_pending() {
    if (pending_release_ != nullptr) {
      Group* g = pending_release_;
      pending_release_ = nullptr;
      g->Release();
    }
  }

  // Walks the path from the root, taking the first branch with each name. An empty path means the
  // root.
  static Branch* resolve(State& s, const std::vector<wstring>& path) {
    Branch* at = &s.root;
    for (const wstring& name : path) {
      auto it = std::find_if(at->branches.begin(), at->branches.end(),
                             [&](const Branch& b) { return b.name == name; });
      if (it == at->branches.end()) return nullptr;  // the tree changed under us
      at = &*it;
    }
    return at;
  }

  // A depth-first, pre-order search. On success path holds the branch names from the root down to
  // the match. Each name pushed on a failed branch is popped again.
  static bool find_branch(Branch& at, const wstring& id, std::vector<wstring>& path) {
    for (Branch& b : at.branches) {
      path.push_back(b.name);
      if (b.item_id == id || find_branch(b, id, path)) return true;
      path.pop_back();
    }
    return false;
  }

  // Collects a branch's own leaves before those of its sub-branches, walking depth-first.
  template <typename Ok>
  static void collect_flat(const Branch& b, Ok& ok, std::vector<wstring>& out) {
    for (const Leaf& l : b.leaves) {
      if (ok(l, l.item_id)) out.push_back(l.item_id);
    }
    for (const Branch& c : b.branches) collect_flat(c, ok, out);
  }

  std::shared_ptr<Device> dev_;
  int gen_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<ULONG> refs_{1};
  std::map<OPCHANDLE, Group*> groups_;
  Group* pending_release_ = nullptr;  // a refused group, released outside the lock
  std::vector<wstring> position_;
  // Starts as 1033 and changes only through SetLocaleID.
  LCID locale_ = 1033;
};

// Creates connections for its device. Holding the device pointer keeps the device alive as long as
// the factory lives.
class Factory final : public IClassFactory {
 public:
  explicit Factory(std::shared_ptr<Device> dev) : dev_(std::move(dev)) { count_object(+1); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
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
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                           void** ppvObject) override {
    return safe([&]() -> HRESULT {
      if (ppvObject == nullptr) return E_POINTER;
      *ppvObject = nullptr;
      Connection* c = nullptr;
      {
        std::lock_guard lock(dev_->mutex());
        State& s = dev_->state();
        ++s.calls["CreateInstance"];
        // Creation is the one place where a scheduled restart happens, whenever restart_due
        // reports one is due.
        if (detail::restart_due(s)) detail::restart_locked(s);
        if (s.down) return s.create_down_error;
        // Any rule that fires ends the call with its hr and no object, whatever its shape.
        if (auto r = fire(s, "CreateInstance")) return r->hr;  // both shapes: no object
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        // Built under the lock, because the constructor updates live_connections. It takes the
        // current generation.
        c = new Connection(dev_, s.generation);
      }
      // QueryInterface runs outside the lock, because it takes the lock itself. Releasing the
      // construction reference afterwards destroys the connection if the query gave none out. A
      // server_null interface therefore yields S_OK with a null pointer.
      const HRESULT hr = c->QueryInterface(riid, ppvObject);
      c->Release();
      return hr;
    });
  }
  // Off Windows this is a no-op that always answers S_OK.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
#ifdef _WIN32
    detail::lock_server(lock != FALSE);
#else
    (void)lock;
#endif
    return S_OK;
  }

 private:
  ~Factory() {
    count_object(-1);
  }
  std::shared_ptr<Device> dev_;
  std::atomic<ULONG> refs_{1};
};

// A minimal object for VT_UNKNOWN and VT_DISPATCH values. Its dispatch methods exist only in
// Windows builds, and each answers E_NOTIMPL.
class PlainObject final : public IDispatch {
 public:
  PlainObject() { count_object(+1); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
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
#ifdef _WIN32
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }
#endif

 private:
  ~PlainObject() {
    count_object(-1);
  }
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// The caller receives the object's one reference.
IDispatch* detail::new_plain_object() {
  return new PlainObject;
}

// Each call makes a new factory with one reference for the caller. shared_from_this works because
// Devices exist only through create, which returns a shared_ptr.
IClassFactory* Device::factory() {
  return new Factory(shared_from_this());
}

}  // namespace testda
