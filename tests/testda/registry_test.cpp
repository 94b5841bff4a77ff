// The test library reached through the class registry file, as the korvo
// executable reaches it: presets from `args`, and the scriptable OPCEnum.
#include <fstream>

#include "../common/portable.h"
#include "support.h"
#include "testda/opcenum.h"

#ifdef _WIN32
TEST(Registered, SimulatedClassRegistry) {
  STANDIN_ONLY("the class registry file of the simulated machine");
}
#else
#include "../platform/winsim.h"
#include "platform/standin.h"

namespace {

// Matches the first class ID section of the registry file written in SetUp.
constexpr CLSID kLimited = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x21}};

class Registered : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writes the registry file: a section for kLimited with progid, category, library and args,
    // and a second section that registers the same library for another class ID.
    std::ofstream(sim_.dir() / "com-registry.ini")
        << "[{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA21}]\n"
           "progid = Korvo.TestDA.Limited.1\n"
           "categories = DA2\n"
           "inproc = " TESTDA_LIB
           "\n"
           "args = tree=flat; group_limit=1; group_limit_error=0x80070005\n"
           "[{13486D51-4821-11D2-A494-3CB306C10000}]\n"
           "inproc = " TESTDA_LIB "\n";
    // Reloading makes the new file take effect before COM is initialised.
    standin::reload_registry();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    testda::device_for(kLimited);  // the simulated server process, started before the check
    // The snapshot is taken after device_for, so the device it starts is not counted in TearDown's
    // balance check.
    before_ = standin::outstanding();
  }
  void TearDown() override {
    EXPECT_EQ(standin::outstanding(), before_) << standin::to_string(standin::outstanding());
    CoUninitialize();
    standin::reload_registry();
  }
  Winsim sim_;
  standin::Outstanding before_;
};

// args select the flat tree and allow one group. 0x80070005 is E_ACCESSDENIED, which the second
// AddGroup returns.
TEST_F(Registered, PresetFromArgs) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(W("Korvo.TestDA.Limited.1").c_str(), &clsid), S_OK);
  Ref<IOPCServer> server;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IOPCServer, server.out_void()), S_OK);
  Ref<IOPCBrowseServerAddressSpace> browse;
  ASSERT_EQ(server.query(IID_IOPCBrowseServerAddressSpace, browse), S_OK);
  OPCNAMESPACETYPE ns{};
  ASSERT_EQ(browse->QueryOrganization(&ns), S_OK);
  EXPECT_EQ(ns, OPC_NS_FLAT);
  OPCHANDLE h = 0;
  DWORD revised = 0;
  Ref<IUnknown> g1, g2;
  EXPECT_EQ(server->AddGroup(W("a").c_str(), TRUE, 1000, 1, nullptr, nullptr, 0, &h, &revised,
                             IID_IOPCItemMgt, g1.out()),
            S_OK);
  EXPECT_EQ(server->AddGroup(W("b").c_str(), TRUE, 1000, 2, nullptr, nullptr, 0, &h, &revised,
                             IID_IOPCItemMgt, g2.out()),
            E_ACCESSDENIED);
}

TEST_F(Registered, ScriptableServerListReplacesTheBuiltIn) {
  // This entry carries progid and category but no user type name, which is why GetClassDetails
  // returns null for it.
  testda::edit_server_list([](testda::ServerListState& s) {
    s.entries.push_back({kLimited,
                         W("Korvo.TestDA.Limited.1"),
                         std::nullopt,
                         std::nullopt,
                         {CATID_OPCDAServer20},
                         S_OK});
    // The enumeration error applies only to the DA1 category, so the DA2 query below succeeds.
    s.enum_error = E_ACCESSDENIED;
    s.enum_error_category = CATID_OPCDAServer10;
  });
  Ref<IOPCServerList2> list;
  ASSERT_EQ(CoCreateInstance(CLSID_OPCServerList, nullptr, CLSCTX_ALL, IID_IOPCServerList2,
                             list.out_void()),
            S_OK);
  CATID da1 = CATID_OPCDAServer10, da2 = CATID_OPCDAServer20;
  Ref<IOPCEnumGUID> e;
  EXPECT_EQ(list->EnumClassesOfCategories(1, &da1, 0, nullptr, e.out()), E_ACCESSDENIED);
  ASSERT_EQ(list->EnumClassesOfCategories(1, &da2, 0, nullptr, e.out()), S_OK);
  GUID got[32];
  ULONG n = 0;
  // Asking for 32 but getting 1 returns S_FALSE.
  EXPECT_EQ(e->Next(32, got, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_TRUE(got[0] == kLimited);
  LPOLESTR progid = nullptr, user = nullptr, vi = nullptr;
  ASSERT_EQ(list->GetClassDetails(kLimited, &progid, &user, &vi), S_OK);
  EXPECT_EQ(U8(progid), "Korvo.TestDA.Limited.1");
  EXPECT_EQ(user, nullptr);
  CoTaskMemFree(progid);
}

}  // namespace
#endif

namespace {

TEST(Presets, ArgsConfigureTheDevice) {
  // Balance counts are compared before and after, so everything the device allocates must be
  // freed.
  const auto before = balance::outstanding();
  {
    // Spaces around ';' are tolerated and the unknown key is ignored. 0x800706BA equals
    // HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE). no_browse marks the browse interface missing.
    // group_limit, which is not given, stays 0.
    auto d = testda::Device::from_args(
        "tree=plant; min_rate=500;refuse_active=0x80004005 ; die_after=3; "
        "die_error=0x800706BA; restart_after_ms=250; no_browse=1; initial_quality=0; unknown=1");
    d->edit([](testda::State& s) {
      EXPECT_FALSE(s.flat);
      EXPECT_EQ(s.min_rate, 500u);
      EXPECT_EQ(s.find_leaf(W("Plant.Area1.Pump1.PV"))->refuse_active, E_FAIL);
      EXPECT_EQ(s.die_after_calls, 3);
      EXPECT_EQ(s.die_error, HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
      EXPECT_EQ(s.restart_after_ms, 250);
      EXPECT_EQ(s.server_missing.count("IOPCBrowseServerAddressSpace"), 1u);
      EXPECT_EQ(s.initial_cache_quality, 0);
      EXPECT_EQ(s.group_limit, 0);
    });
  }
  EXPECT_EQ(balance::outstanding(), before) << balance::to_string(balance::outstanding());
}

}  // namespace
