// Browsing the test server's address space.
#include "support.h"

namespace {

using testda::State;

// Runs BrowseOPCItemIDs with the filter and drains the enumerator in batches of up to 256, copying
// each name to UTF-8 and freeing the original. hr_out receives the browse call's HRESULT. batches
// receives the count from every Next call.
std::vector<std::string> names(IOPCBrowseServerAddressSpace* b, OPCBROWSETYPE type,
                               const char* filter = "", HRESULT* hr_out = nullptr,
                               std::vector<ULONG>* batches = nullptr) {
  Ref<IEnumString> e;
  const HRESULT hr = b->BrowseOPCItemIDs(type, W(filter).c_str(), VT_EMPTY, 0, e.out());
  if (hr_out != nullptr) *hr_out = hr;
  std::vector<std::string> out;
  // With no enumerator (for example on a failing browse), the result is an empty list, but hr_out
  // has already been set.
  if (!e) return out;
  LPOLESTR buf[256];
  ULONG got = 0;
  HRESULT next = S_OK;
  // A full batch comes back as S_OK and keeps the loop going. Any other code ends it, but only
  // after that last, possibly partial, batch has been copied. The count is recorded even when it
  // is zero.
  do {
    next = e->Next(256, buf, &got);
    if (batches != nullptr) batches->push_back(got);
    for (ULONG i = 0; i < got; ++i) {
      out.push_back(U8(buf[i]));
      // Each returned string belongs to the caller and is freed right after it is copied.
      CoTaskMemFree(buf[i]);
    }
  } while (next == S_OK);
  return out;
}

TEST_F(Scenario, HierarchicalBrowsing) {
  Ref<IOPCBrowseServerAddressSpace> b;
  ASSERT_EQ(server_.query(IID_IOPCBrowseServerAddressSpace, b), S_OK);
  OPCNAMESPACETYPE ns{};
  ASSERT_EQ(b->QueryOrganization(&ns), S_OK);
  EXPECT_EQ(ns, OPC_NS_HIERARCHIAL);

  // Moving up from the root is refused with E_FAIL.
  EXPECT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_UP, W("").c_str()), E_FAIL);  // at the root
  EXPECT_EQ(names(b.get(), OPC_BRANCH), std::vector<std::string>{"Plant"});
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_DOWN, W("Plant").c_str()), S_OK);
  EXPECT_EQ(names(b.get(), OPC_BRANCH, "Area*"), (std::vector<std::string>{"Area1", "Area2"}));
  // Going down into a branch that does not exist is rejected with E_INVALIDARG rather than E_FAIL.
  EXPECT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_DOWN, W("Nope").c_str()), E_INVALIDARG);
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_TO, W("Plant.Area1.Pump1").c_str()), S_OK);
  EXPECT_EQ(names(b.get(), OPC_LEAF), (std::vector<std::string>{"PV", "SP", "Running", "Name"}));
  EXPECT_EQ(names(b.get(), OPC_LEAF, "*P*"), (std::vector<std::string>{"PV", "SP"}));
  EXPECT_EQ(names(b.get(), OPC_LEAF, "?V"), std::vector<std::string>{"PV"});
  HRESULT hr = S_OK;
  // The filter "[a]" is rejected with OPC_E_INVALIDFILTER, while "*" and "?" work as wildcards
  // above.
  names(b.get(), OPC_LEAF, "[a]", &hr);
  EXPECT_EQ(hr, OPC_E_INVALIDFILTER);
  names(b.get(), OPC_BRANCH, "", &hr);
  EXPECT_EQ(hr, S_FALSE);  // nothing below a pump

  LPWSTR id = nullptr;
  // GetItemID joins the current position, Plant.Area1.Pump1, with the leaf name.
  ASSERT_EQ(b->GetItemID(W("PV").data(), &id), S_OK);
  EXPECT_EQ(U8(id), "Plant.Area1.Pump1.PV");
  CoTaskMemFree(id);
  // One step up from Pump1 the position is Plant.Area1, so "Pump2" resolves to Plant.Area1.Pump2.
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_UP, W("").c_str()), S_OK);
  ASSERT_EQ(b->GetItemID(W("Pump2").data(), &id), S_OK);
  EXPECT_EQ(U8(id), "Plant.Area1.Pump2");
  CoTaskMemFree(id);

  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_TO, W("Plant.Folder600").c_str()), S_OK);
  std::vector<ULONG> batches;
  // 600 leaves at 256 per Next give 256 + 256 + 88. The short third batch is not S_OK, so names
  // stops there.
  EXPECT_EQ(names(b.get(), OPC_LEAF, "", nullptr, &batches).size(), 600u);
  EXPECT_EQ(batches, (std::vector<ULONG>{256, 256, 88}));

  // BROWSE_TO with an empty string returns to the root.
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_TO, W("").c_str()), S_OK);
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_DOWN, W("Plant").c_str()), S_OK);
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_DOWN, W("Names").c_str()), S_OK);
  // A branch named "a/b" and a leaf named "x.y" come back whole, and BROWSE_DOWN accepts the
  // branch name as it is.
  EXPECT_EQ(names(b.get(), OPC_BRANCH), std::vector<std::string>{"a/b"});
  ASSERT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_DOWN, W("a/b").c_str()), S_OK);
  EXPECT_EQ(names(b.get(), OPC_LEAF), std::vector<std::string>{"x.y"});

  // The failed UP at the root is recorded as the first position change. The "Area*" browse is the
  // second ID browse, after the root branch listing.
  device_->edit([](State& s) {
    EXPECT_EQ(s.calls["QueryOrganization"], 1);
    EXPECT_EQ(s.position_changes[0].kind, OPC_BROWSE_UP);
    EXPECT_EQ(s.id_browses[1].text, W("Area*"));
  });
}

TEST_F(Scenario, BrowsePositionIsPerConnection) {
  Ref<IOPCServer> other;
  ASSERT_EQ(connect(other), S_OK);
  Ref<IOPCBrowseServerAddressSpace> a, b;
  ASSERT_EQ(server_.query(IID_IOPCBrowseServerAddressSpace, a), S_OK);
  ASSERT_EQ(other.query(IID_IOPCBrowseServerAddressSpace, b), S_OK);
  ASSERT_EQ(a->ChangeBrowsePosition(OPC_BROWSE_DOWN, W("Plant").c_str()), S_OK);
  // Moving connection a down to Plant leaves connection b at the root.
  EXPECT_EQ(names(b.get(), OPC_BRANCH), std::vector<std::string>{"Plant"});
}

TEST_F(Scenario, FlatSpace) {
  device_->edit([](State& s) { s.flat = true; });
  Ref<IOPCBrowseServerAddressSpace> b;
  ASSERT_EQ(server_.query(IID_IOPCBrowseServerAddressSpace, b), S_OK);
  OPCNAMESPACETYPE ns{};
  ASSERT_EQ(b->QueryOrganization(&ns), S_OK);
  EXPECT_EQ(ns, OPC_NS_FLAT);
  // In a flat space, even a move to the root fails with E_FAIL.
  EXPECT_EQ(b->ChangeBrowsePosition(OPC_BROWSE_TO, W("").c_str()), E_FAIL);
  // OPC_FLAT returns full item IDs, filtered against the whole ID.
  const auto ids = names(b.get(), OPC_FLAT, "Plant.Area1.*");
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids.front(), "Plant.Area1.Pump1.PV");
}

}  // namespace
