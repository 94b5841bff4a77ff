// Shared fixture of the test server scenarios: a device registered as an
// in-process class, one connection to it, and the leak and balance check
// every scenario ends with.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../common/balance.h"
#include "platform/opcda.h"
#include "testda/testda.h"

// Owns one interface reference.
template <typename T>
class Ref {
 public:
  // Takes over the caller's reference without adding one, and the destructor releases it. Copying
  // is deleted, so each wrapped reference is released exactly once.
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  // Nulls the pointer after releasing it, so a second reset, or the destructor after a reset, does
  // nothing.
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases any held interface before handing out the slot. A Ref reused as an out parameter
  // therefore drops its old reference instead of leaking it.
  T** out() {
    reset();
    return &p_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  template <typename U>
  HRESULT query(const IID& iid, Ref<U>& into) const {
    return p_->QueryInterface(iid, into.out_void());
  }

 private:
  T* p_ = nullptr;
};

inline platform::wstring W(std::string_view s) {
  return platform::to_wide(s);
}
inline std::string U8(const WCHAR* s) {
  return platform::to_utf8(s);
}

// Class id under which SetUp registers the device's factory; connect() creates servers through it.
inline constexpr CLSID kTestClass = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x10}};

class Scenario : public ::testing::Test {
 protected:
  // The order matters. COM starts first. The baseline is taken before the device exists, so
  // TearDown counts only this test's objects. The device clock is pointed at now_ before any
  // connection can stamp values. The class must be registered before connect() can find it.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    before_ = balance::outstanding();
    device_ = testda::Device::create();
    device_->edit([this](testda::State& s) { s.clock = [this] { return now_; }; });
    IClassFactory* factory = device_->factory();
    ASSERT_EQ(CoRegisterClassObject(kTestClass, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie_),
              S_OK);
    // The registration keeps its own reference, so dropping this one leaves the factory alive
    // until CoRevokeClassObject in TearDown.
    factory->Release();
    ASSERT_EQ(connect(server_), S_OK);
  }

  // Runs SetUp in reverse. Releasing server_ first lets the device's connection and group counts
  // fall to zero before they are checked. CoUninitialize comes last, after every COM object is
  // gone.
  void TearDown() override {
    server_.reset();
    EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
    device_->edit([](testda::State& s) {
      EXPECT_EQ(s.live_connections, 0);
      EXPECT_EQ(s.live_groups, 0);
    });
    device_.reset();
    // On a mismatch, prints what is still outstanding.
    EXPECT_EQ(balance::outstanding(), before_) << balance::to_string(balance::outstanding());
    CoUninitialize();
  }

  // Makes a fresh connection through COM by class id, so a test can open servers beyond server_.
  HRESULT connect(Ref<IOPCServer>& into) {
    return CoCreateInstance(kTestClass, nullptr, CLSCTX_ALL, IID_IOPCServer, into.out_void());
  }

  // Adds a group and returns its server handle; the interfaces go to `mgt`/`io`.
  OPCHANDLE add_group(const char* name, Ref<IOPCItemMgt>& mgt, Ref<IOPCSyncIO>& io,
                      DWORD rate = 1000, BOOL active = TRUE) {
    // Stays 0 unless AddGroup writes a handle, so a failed add returns 0.
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    FLOAT deadband = 0;
    // Every group gets client handle 1, no time bias and deadband 0. The revised rate is read and
    // then discarded.
    const HRESULT hr =
        server_->AddGroup(W(name).c_str(), active, rate, 1, nullptr, &deadband, 0, &handle,
                          &revised, IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(mgt.out()));
    EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    // SyncIO is asked for only when the group interface arrived; otherwise `io` is left as it was.
    if (mgt) {
      EXPECT_EQ(mgt.query(IID_IOPCSyncIO, io), S_OK);
    }
    return handle;
  }

  // Adds items; returns the per-item codes and server handles.
  HRESULT add_items(IOPCItemMgt* mgt, const std::vector<std::string>& ids, bool active,
                    std::vector<HRESULT>* codes, std::vector<OPCHANDLE>* handles) {
    // The OPCITEMDEF entries point into these strings, so `wide` must outlive the AddItems call
    // and must not grow once `defs` is built.
    std::vector<platform::wstring> wide;
    for (const auto& id : ids) wide.push_back(W(id));
    std::vector<OPCITEMDEF> defs;
    static WCHAR empty[1] = {0};
    // Each definition has an empty access path, blob size 0 and VT_EMPTY as the requested type.
    // Its client handle is its index i, so client handle 2 is ids[2].
    for (DWORD i = 0; i < wide.size(); ++i) {
      defs.push_back({empty, wide[i].data(), active ? TRUE : FALSE, i, 0, nullptr, VT_EMPTY, 0});
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr =
        mgt->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
    // Cleared even when the whole call fails, so the caller then sees empty vectors rather than
    // stale ones.
    codes->clear();
    handles->clear();
    if (SUCCEEDED(hr) && results != nullptr && errors != nullptr) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        codes->push_back(errors[i]);
        handles->push_back(results[i].hServer);
        // Each result's blob is freed here, before the arrays themselves are freed below.
        CoTaskMemFree(results[i].pBlob);
      }
    }
    // CoTaskMemFree accepts null, so these two lines also cover the failure path where nothing was
    // returned.
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return hr;
  }

  // Every vector holds one entry per requested handle, in request order, or none at all when the
  // server returned no arrays.
  struct Read {
    HRESULT hr;
    std::vector<HRESULT> codes;
    std::vector<testda::Value> values;
    std::vector<WORD> qualities;
    std::vector<std::int64_t> times;
  };
  Read read(IOPCSyncIO* io, OPCDATASOURCE source, std::vector<OPCHANDLE> handles) {
    Read r;
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    r.hr = io->Read(source, static_cast<DWORD>(handles.size()), handles.data(), &states, &errors);
    // Reads the arrays whenever both came back, even if hr is not S_OK, so per-item failures still
    // appear in codes.
    if (states != nullptr && errors != nullptr) {
      for (std::size_t i = 0; i < handles.size(); ++i) {
        r.codes.push_back(errors[i]);
        r.values.push_back(testda::Value::adopt(states[i].vDataValue));
        r.qualities.push_back(states[i].wQuality);
        // Joins the two FILETIME halves into 100 ns ticks, on the same scale as now_. For example,
        // high 1 and low 2 give 4294967298.
        r.times.push_back(
            static_cast<std::int64_t>((std::uint64_t{states[i].ftTimeStamp.dwHighDateTime} << 32) |
                                      states[i].ftTimeStamp.dwLowDateTime));
      }
    }
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    return r;
  }

  std::shared_ptr<testda::Device> device_;
  Ref<IOPCServer> server_;
  // The clock set up in SetUp reads this field at each call, through `this`, so a change made
  // mid-test shows up in the next timestamp.
  std::int64_t now_ = 133500000000000000;  // FILETIME ticks, advanced by the tests
  // Written by CoRegisterClassObject; TearDown needs it to revoke the registration.
  DWORD cookie_ = 0;
  balance::Outstanding before_;
};
