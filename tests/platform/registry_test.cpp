// Class registration and creation: ProgIDs, in-process class objects,
// registry-file libraries, hosts and the built-in OPCEnum.
#include <gtest/gtest.h>

#include "../common/portable.h"

#ifdef _WIN32
TEST(Registry, SimulatedClassRegistry) {
  STANDIN_ONLY("the class registry file of the simulated machine");
}
#else

#include <fstream>

#include "platform/opcda.h"
#include "platform/standin.h"
#include "platform/text.h"
#include "winsim.h"

namespace {

// Four class ids that differ only in their last byte, one for each section of kRegistry.
constexpr CLSID kFixture = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x01}};
constexpr CLSID kOther = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x02}};
constexpr CLSID kThirtyTwo = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x03}};
constexpr CLSID kNoProgId = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x04}};

// One section per class id in braces, holding ProgIDs, description, categories (labels such as DA2
// or a CATID in braces), in-process library, free-form args and view. A [hosts] section lists the
// names that remote creation can reach. The fixture server's path is spliced in from
// FIXTURE_SERVER.
const char* kRegistry = R"(; simulated class registry
[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}]
progid      = Fixture.Server.1
vi_progid   = Fixture.Server
description = fixture server
categories  = DA2 DA3            ; labels
inproc      = )" FIXTURE_SERVER R"(
args        = tree=plant; group_limit=1

[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA02}]
progid     = Fixture.Missing.1
categories = {63D5F430-CFE4-11D1-B2C8-0060083BA1FB}
inproc     = no-such-library.so

[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA03}]
progid     = Fixture.ThirtyTwo.1
categories = DA2
inproc     = )" FIXTURE_SERVER R"(
view       = 32

[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA04}]
categories = DA3

[hosts]
reachable = plant-01, LocalHost
)";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes the file into the simulated machine's directory and reloads it before COM is
    // initialised, so each test starts from exactly this registry.
    std::ofstream(sim_.dir() / "com-registry.ini") << kRegistry;
    standin::reload_registry();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Taken after CoInitializeEx, so the apartment is part of the baseline.
    before_ = standin::outstanding();
  }
  void TearDown() override {
    // Checks the counters before uninitialising, then reloads again so that the next test does not
    // see a registry this test changed.
    EXPECT_EQ(standin::outstanding(), before_) << standin::to_string(standin::outstanding());
    CoUninitialize();
    standin::reload_registry();
  }

  Winsim sim_;
  standin::Outstanding before_;
};

TEST_F(Registry, ProgIdLookupIsExact) {
  struct Case {
    const char16_t* progid;
    HRESULT hr;
    CLSID clsid;
  };
  // Lookup matches the whole ProgID, so a leading blank or a name absent from the file fails. The
  // versioned and version-independent names both resolve to kFixture, and the built-in OPCEnum
  // resolves without a file entry.
  const Case cases[] = {
      {u"Fixture.Server.1", S_OK, kFixture},
      {u"Fixture.Server", S_OK, kFixture},
      {u" Fixture.Server.1", CO_E_CLASSSTRING, {}},
      {u"fixture.server.2", CO_E_CLASSSTRING, {}},
      {u"Fixture.ThirtyTwo.1", CO_E_CLASSSTRING, {}},  // other registry view
      {u"OPC.ServerList.1", S_OK, CLSID_OPCServerList},
      {u"", CO_E_CLASSSTRING, {}},
  };
  for (const Case& c : cases) {
    CLSID got{};
    EXPECT_EQ(CLSIDFromProgID(c.progid, &got), c.hr) << platform::to_utf8(c.progid);
    if (c.hr == S_OK) {
      EXPECT_TRUE(got == c.clsid);
    }
  }
  // Returns the raw text after the equals sign, inner semicolon included, and nullopt for a key
  // the section lacks.
  EXPECT_EQ(standin::class_value(kFixture, "args"), "tree=plant; group_limit=1");
  EXPECT_EQ(standin::class_value(kFixture, "nothing"), std::nullopt);
}

TEST_F(Registry, CreatesFromTheFileAndReportsFailures) {
  IUnknown* object = nullptr;
  // kFixture's in-process library is loaded and creates one object, which is counted in objects
  // until released.
  ASSERT_EQ(CoCreateInstance(kFixture, nullptr, CLSCTX_ALL, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(standin::outstanding().objects, before_.objects + 1);
  object->Release();

  struct Case {
    CLSID clsid;
    HRESULT hr;
  };
  // kThirtyTwo is in the 32-bit view and kNoProgId has no inproc key, so neither is registered for
  // creation here. kOther names a library that does not exist and fails with a wrapped Win32 error
  // instead. An interface id used as a class id is simply unknown.
  const Case cases[] = {{kThirtyTwo, REGDB_E_CLASSNOTREG},
                        {kNoProgId, REGDB_E_CLASSNOTREG},
                        {kOther, HRESULT_FROM_WIN32(126)},
                        {IID_IOPCServer, REGDB_E_CLASSNOTREG}};
  for (const Case& c : cases) {
    // Seeded non-null so that each failing call is seen to null the out pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), c.hr);
    EXPECT_EQ(p, nullptr);
  }
  standin::clear_journal();
  void* p = nullptr;
  // The server does not hand out IOPCServer, as the remote test below also shows, so this creation
  // fails. The journal line records the class, the context flags in hex and the failing HRESULT.
  CoCreateInstance(kFixture, nullptr, CLSCTX_ALL, IID_IOPCServer, &p);
  EXPECT_EQ(standin::journal_entries(),
            std::vector<std::string>{
                "CoCreateInstance({6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA01}, 0x17) = 0x80004002"});
}

TEST_F(Registry, NeedsAnInitialisedThread) {
  // Leaves the thread with no apartment. Initialising again afterwards keeps TearDown's
  // CoUninitialize balanced.
  CoUninitialize();
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(kFixture, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

TEST_F(Registry, InProcessClassObjectsComeFirstUntilRevoked) {
  // A class factory that succeeds without an object: it must pass through.
  struct NullFactory final : IClassFactory {
    ULONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      *ppv = (riid == IID_IUnknown || riid == IID_IClassFactory) ? this : nullptr;
      if (*ppv == nullptr) return E_NOINTERFACE;
      AddRef();
      return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** ppv) override {
      *ppv = nullptr;
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  } factory;
  DWORD cookie = 0;
  // A class object registered in this process is used before the file's library for the same class
  // id, and the registration keeps a reference of its own.
  ASSERT_EQ(
      CoRegisterClassObject(kFixture, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
      S_OK);
  void* p = reinterpret_cast<void*>(1);
  // The factory's S_OK with a null object reaches the caller as it is and is not turned into an
  // error.
  EXPECT_EQ(CoCreateInstance(kFixture, nullptr, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(factory.refs, 2u);  // only the registration holds it now
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1u);
  // A cookie that has already been revoked is refused with an error HRESULT.
  EXPECT_EQ(CoRevokeClassObject(cookie), static_cast<HRESULT>(0x800401FBu));
}

TEST_F(Registry, RemoteCreationServesOnlyReachableHosts) {
  struct Case {
    const char16_t* host;
    HRESULT hr;
  };
  // Names are matched against the [hosts] list without regard to case, so localhost matches
  // LocalHost; plant-02 is not listed.
  const Case cases[] = {{u"plant-01", S_OK},
                        {u"localhost", S_OK},
                        {u"plant-02", HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)}};
  for (const Case& c : cases) {
    COSERVERINFO info{0, const_cast<LPWSTR>(c.host), nullptr, 0};
    MULTI_QI qi[2] = {{&IID_IUnknown, nullptr, 0}, {&IID_IOPCServer, nullptr, 0}};
    // Two interfaces are requested in one call. IUnknown is served and IOPCServer is not, so the
    // call partly succeeds and each MULTI_QI entry carries its own result.
    const HRESULT hr = CoCreateInstanceEx(kFixture, nullptr,
                                          CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, &info, 2, qi);
    if (c.hr == S_OK) {
      EXPECT_EQ(hr, static_cast<HRESULT>(0x00080012));  // not all interfaces
      EXPECT_EQ(qi[0].hr, S_OK);
      ASSERT_NE(qi[0].pItf, nullptr);
      EXPECT_EQ(qi[1].hr, E_NOINTERFACE);
      EXPECT_EQ(qi[1].pItf, nullptr);
      // Only the interface that was handed out is released.
      qi[0].pItf->Release();
    } else {
      EXPECT_EQ(hr, c.hr);
      // An unreachable host fails the whole call, and the same error is written into each entry.
      EXPECT_EQ(qi[0].hr, c.hr);
      EXPECT_EQ(qi[0].pItf, nullptr);
    }
  }
}

// Collects every class of one category, two at a time. Next returns S_OK while it fills the buffer
// and S_FALSE on the call that returns fewer, whose items are still appended. With two matches,
// the first call gets 2 with S_OK and the second gets 0 with S_FALSE; with one match, the first
// call already ends the loop.
std::vector<GUID> enumerate(IOPCServerList2* list, const CATID& category) {
  CATID cat = category;
  IOPCEnumGUID* e = nullptr;
  EXPECT_EQ(list->EnumClassesOfCategories(1, &cat, 0, nullptr, &e), S_OK);
  std::vector<GUID> out;
  GUID buf[2];
  ULONG got = 0;
  HRESULT hr = S_OK;
  do {
    hr = e->Next(2, buf, &got);
    out.insert(out.end(), buf, buf + got);
  } while (hr == S_OK);
  EXPECT_EQ(hr, S_FALSE);
  e->Release();
  return out;
}

TEST_F(Registry, OpcEnumAnswersFromTheFile) {
  IOPCServerList2* list = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_OPCServerList, nullptr, CLSCTX_ALL, IID_IOPCServerList2,
                             reinterpret_cast<void**>(&list)),
            S_OK);
  // Classes come in file order. kThirtyTwo is listed under DA2 although it cannot be created or
  // looked up by ProgID, and kOther's braced CATID places it under CATID_OPCDAServer10.
  EXPECT_EQ(enumerate(list, CATID_OPCDAServer10), std::vector<GUID>{kOther});
  EXPECT_EQ(enumerate(list, CATID_OPCDAServer20), (std::vector<GUID>{kFixture, kThirtyTwo}));
  EXPECT_EQ(enumerate(list, CATID_OPCDAServer30), (std::vector<GUID>{kFixture, kNoProgId}));

  LPOLESTR progid = nullptr, user = nullptr, vi = nullptr;
  // Each string returned is task memory, freed with CoTaskMemFree, which the fixture's counters
  // check.
  ASSERT_EQ(list->GetClassDetails(kFixture, &progid, &user, &vi), S_OK);
  EXPECT_EQ(platform::to_utf8(progid), "Fixture.Server.1");
  EXPECT_EQ(platform::to_utf8(user), "fixture server");
  EXPECT_EQ(platform::to_utf8(vi), "Fixture.Server");
  CoTaskMemFree(progid);
  CoTaskMemFree(user);
  CoTaskMemFree(vi);
  // kOther has only a progid key, so the other two strings come back null.
  ASSERT_EQ(list->GetClassDetails(kOther, &progid, &user, &vi), S_OK);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(vi, nullptr);
  CoTaskMemFree(progid);
  // A class without a ProgID fails and leaves progid null.
  EXPECT_TRUE(FAILED(list->GetClassDetails(kNoProgId, &progid, &user, &vi)));
  EXPECT_EQ(progid, nullptr);
  list->Release();
}

TEST_F(Registry, OpcEnumAbsentWhenDisabledOrWithoutTheFile) {
  // An appended [opcenum] section with enabled = false removes the built-in server and its ProgID
  // once the registry is reloaded.
  std::ofstream(sim_.dir() / "com-registry.ini", std::ios::app) << "[opcenum]\nenabled = false\n";
  standin::reload_registry();
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_OPCServerList, nullptr, CLSCTX_ALL, IID_IOPCServerList2, &p),
            REGDB_E_CLASSNOTREG);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"OPC.ServerList.1", &clsid), CO_E_CLASSSTRING);

  // With KORVO_WINSIM unset, no registry file is found at all, so both the built-in classes and
  // the file's classes are unknown.
  unsetenv("KORVO_WINSIM");
  standin::reload_registry();
  EXPECT_EQ(CoCreateInstance(CLSID_OPCServerList, nullptr, CLSCTX_ALL, IID_IOPCServerList2, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CLSIDFromProgID(u"Fixture.Server.1", &clsid), CO_E_CLASSSTRING);
}

}  // namespace

#endif
