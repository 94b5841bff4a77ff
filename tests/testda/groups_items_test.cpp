// Groups and items of the test server.
#include "support.h"

namespace {

using testda::State;

TEST_F(Scenario, GroupsFollowTheOpcRules) {
  device_->edit([](State& s) {
    s.min_rate = 250;
    s.group_limit = 2;
  });
  OPCHANDLE h1 = 0, h2 = 0;
  DWORD revised = 0;
  FLOAT deadband = 5;
  Ref<IUnknown> g1, g2, g3;
  // A rate of 100 is below min_rate 250. The group is still created (h1 is removed later), but it
  // gets OPC_S_UNSUPPORTEDRATE and a revised rate of 250.
  EXPECT_EQ(server_->AddGroup(W("korvo-band-1").c_str(), TRUE, 100, 7, nullptr, &deadband, 0, &h1,
                              &revised, IID_IOPCItemMgt, g1.out()),
            OPC_S_UNSUPPORTEDRATE);
  EXPECT_EQ(revised, 250u);
  // The same name again gives OPC_E_DUPLICATENAME.
  EXPECT_EQ(server_->AddGroup(W("korvo-band-1").c_str(), TRUE, 1000, 8, nullptr, &deadband, 0, &h2,
                              &revised, IID_IOPCItemMgt, g2.out()),
            OPC_E_DUPLICATENAME);
  deadband = 150;
  // A percent deadband of 150 is refused with E_INVALIDARG, while 5 and 0 are accepted.
  EXPECT_EQ(server_->AddGroup(W("bad-deadband").c_str(), TRUE, 1000, 9, nullptr, &deadband, 0, &h2,
                              &revised, IID_IOPCItemMgt, g2.out()),
            E_INVALIDARG);
  deadband = 0;
  EXPECT_EQ(server_->AddGroup(W("korvo-ondemand").c_str(), TRUE, 1000, 10, nullptr, &deadband, 0,
                              &h2, &revised, IID_IOPCItemMgt, g2.out()),
            S_OK);
  // Only korvo-band-1 and korvo-ondemand exist so far. Those two reach group_limit = 2, so this
  // third group is refused.
  EXPECT_EQ(server_->AddGroup(W("third").c_str(), TRUE, 1000, 11, nullptr, &deadband, 0, &h2,
                              &revised, IID_IOPCItemMgt, g3.out()),
            E_ACCESSDENIED);  // the per-connection limit

  OPCSERVERSTATUS* status = nullptr;
  ASSERT_EQ(server_->GetStatus(&status), S_OK);
  // The count includes only the two groups that were actually created.
  EXPECT_EQ(status->dwGroupCount, 2u);
  EXPECT_EQ(U8(status->szVendorInfo), "korvo test DA server");
  // The server's current time comes from the fixture clock now_, so its low 32 bits match.
  EXPECT_EQ(status->ftCurrentTime.dwLowDateTime, static_cast<DWORD>(now_));
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);

  device_->edit([](State& s) {
    // All five AddGroup calls are recorded, including the three that failed.
    ASSERT_EQ(s.add_groups.size(), 5u);
    EXPECT_EQ(s.add_groups[0].name, W("korvo-band-1"));
    EXPECT_EQ(s.add_groups[0].rate, 100u);
    EXPECT_EQ(s.add_groups[0].client_handle, 7u);
    // The time bias pointer passed was null.
    EXPECT_FALSE(s.add_groups[0].time_bias_given);
    EXPECT_EQ(s.add_groups[0].deadband, 5.0f);
    EXPECT_TRUE(s.add_groups[0].riid == IID_IOPCItemMgt);
  });

  EXPECT_EQ(server_->RemoveGroup(h1, TRUE), S_OK);
  // A second removal of the same handle gives E_INVALIDARG.
  EXPECT_EQ(server_->RemoveGroup(h1, TRUE), E_INVALIDARG);
  // The client still holds the removed group: it stays alive, refusing work.
  Ref<IOPCItemMgt> mgt;
  ASSERT_EQ(g1->QueryInterface(IID_IOPCItemMgt, mgt.out_void()), S_OK);
  std::vector<HRESULT> codes;
  std::vector<OPCHANDLE> handles;
  EXPECT_EQ(add_items(mgt.get(), {"Plant.Area1.Pump1.PV"}, true, &codes, &handles), E_FAIL);
}

TEST_F(Scenario, GroupWithoutAnInterface) {
  // group_missing removes IOPCSyncIO only from groups. Creation through IOPCItemMgt still
  // succeeds.
  device_->edit([](State& s) { s.group_missing.insert("IOPCSyncIO"); });
  Ref<IOPCItemMgt> mgt;
  Ref<IOPCSyncIO> io;
  OPCHANDLE h = 0;
  DWORD revised = 0;
  ASSERT_EQ(server_->AddGroup(W("g").c_str(), TRUE, 1000, 1, nullptr, nullptr, 0, &h, &revised,
                              IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(mgt.out())),
            S_OK);
  EXPECT_EQ(mgt.query(IID_IOPCSyncIO, io), E_NOINTERFACE);
  // Asked directly for the missing interface, the server refuses the group.
  Ref<IUnknown> none;
  EXPECT_EQ(server_->AddGroup(W("g2").c_str(), TRUE, 1000, 2, nullptr, nullptr, 0, &h, &revised,
                              IID_IOPCSyncIO, none.out()),
            E_NOINTERFACE);
  // A misbehaving server: success without an interface, but the group exists.
  device_->edit(
      [](State& s) { s.rules.push_back(testda::Rule::without_output("AddGroup").on_group("g3")); });
  EXPECT_EQ(server_->AddGroup(W("g3").c_str(), TRUE, 1000, 3, nullptr, nullptr, 0, &h, &revised,
                              IID_IOPCItemMgt, none.out()),
            S_OK);
  EXPECT_FALSE(none);
  // h was still filled for g3, so the group can be removed even though no interface came back.
  EXPECT_EQ(server_->RemoveGroup(h, TRUE), S_OK);
}

TEST_F(Scenario, AddItemsPerItemResults) {
  device_->edit([](State& s) {
    // Injected per-leaf faults: an add error, a refusal when added active, and a blob value.
    s.find_leaf(W("Plant.Area1.Pump2.PV"))->add_error = OPC_E_INVALIDITEMID;
    s.find_leaf(W("Plant.Area1.Pump1.SP"))->refuse_active = E_FAIL;
    s.find_leaf(W("Plant.Area1.Pump1.Running"))->blob = true;
  });
  Ref<IOPCItemMgt> mgt;
  Ref<IOPCSyncIO> io;
  add_group("g", mgt, io);
  std::vector<HRESULT> codes;
  std::vector<OPCHANDLE> handles;
  const std::vector<std::string> ids = {
      "Plant.Area1.Pump1.PV", "Plant.Nope",           "",
      "Plant.Area1.Pump2.PV", "Plant.Area1.Pump1.SP", "Plant.Area1.Pump1.Running",
      "Plant.Area1.Pump1.PV"};
  // Any failing item makes the call return S_FALSE. Results in order: a known ID, an unknown one,
  // an empty ID (invalid), the injected add error, the refused active SP, the blob item (accepted)
  // and PV again.
  EXPECT_EQ(add_items(mgt.get(), ids, true, &codes, &handles), S_FALSE);
  EXPECT_EQ(codes, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID,
                                         OPC_E_INVALIDITEMID, E_FAIL, S_OK, S_OK}));
  EXPECT_NE(handles[0], handles[6]);  // the same id twice: two items
  // The refusal applies only to active items.
  EXPECT_EQ(add_items(mgt.get(), {"Plant.Area1.Pump1.SP"}, false, &codes, &handles), S_OK);

  device_->edit([](State& s) {
    ASSERT_EQ(s.add_items.size(), 2u);
    EXPECT_EQ(s.add_items[0].group, W("g"));
    ASSERT_EQ(s.add_items[0].items.size(), 7u);
    // Client handles are the index in the list, so the seventh item carries 6. No data type was
    // requested, so VT_EMPTY was recorded.
    EXPECT_EQ(s.add_items[0].items[6].client_handle, 6u);
    EXPECT_EQ(s.add_items[0].items[0].requested_type, VT_EMPTY);
    // The second AddItems call passed its item as inactive.
    EXPECT_EQ(s.add_items[1].items[0].active, FALSE);
  });

  HRESULT* errors = nullptr;
  // 999999 is no item handle in this group.
  OPCHANDLE remove[2] = {handles[0], 999999};
  // A mix of valid and invalid handles gives S_FALSE, with one code per entry.
  EXPECT_EQ(mgt->RemoveItems(2, remove, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
}

}  // namespace
