// Creation faults, kill/restart generations, missing interfaces and error texts.
#include <fstream>
#include <thread>

#include "support.h"

namespace {

using testda::Rule;
using testda::State;

// After kill, every call on existing objects returns the given error, and new connections fail
// with CO_E_SERVER_EXEC_FAILURE until restart.
TEST_F(Scenario, KillAndRestart) {
  Ref<IOPCItemMgt> mgt;
  Ref<IOPCSyncIO> io;
  add_group("g", mgt, io);
  const HRESULT lost = HRESULT_FROM_WIN32(RPC_S_CALL_FAILED);
  device_->kill(lost);
  LPWSTR text = nullptr;
  EXPECT_EQ(server_->GetErrorString(E_FAIL, 1033, &text), lost);
  OPCSERVERSTATUS* status = nullptr;
  EXPECT_EQ(server_->GetStatus(&status), lost);
  // A failing GetStatus leaves the output pointer null, so there is nothing to free.
  EXPECT_EQ(status, nullptr);
  std::vector<HRESULT> codes;
  std::vector<OPCHANDLE> h;
  EXPECT_EQ(add_items(mgt.get(), {"Plant.Area1.Pump1.PV"}, true, &codes, &h), lost);
  Ref<IOPCServer> again;
  EXPECT_EQ(connect(again), CO_E_SERVER_EXEC_FAILURE);

  // restart begins a new generation. The old connection's group "g" does not carry over, so the
  // name can be reused.
  device_->restart();
  ASSERT_EQ(connect(again), S_OK);
  OPCHANDLE handle = 0;
  DWORD revised = 0;
  Ref<IUnknown> g;
  EXPECT_EQ(again->AddGroup(W("g").c_str(), TRUE, 1000, 1, nullptr, nullptr, 0, &handle, &revised,
                            IID_IOPCItemMgt, g.out()),
            S_OK);  // the old connection's group is gone with its generation
  EXPECT_EQ(server_->GetStatus(&status), lost);  // stale objects fail forever
}

TEST_F(Scenario, DiesAfterCallsAndRestartsOnDemand) {
  device_->edit([](State& s) {
    // die_after_calls = 2 lets two calls succeed and makes the third fail with die_error.
    s.die_after_calls = 2;
    s.die_error = RPC_E_SERVER_DIED;
    s.restart_after_ms = 0;
  });
  OPCSERVERSTATUS* status = nullptr;
  for (int i = 0; i < 2; ++i) {
    // Each successful GetStatus allocates the status and its vendor text, and the caller frees
    // both.
    ASSERT_EQ(server_->GetStatus(&status), S_OK);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
  }
  EXPECT_EQ(server_->GetStatus(&status), RPC_E_SERVER_DIED);
  Ref<IOPCServer> again;
  ASSERT_EQ(connect(again), S_OK);  // restart_after_ms = 0: the next creation restarts it
  // server_ belongs to the dead generation, so it keeps failing after the restart that the new
  // connection triggered.
  EXPECT_EQ(server_->GetStatus(&status), RPC_E_SERVER_DIED);
}

TEST_F(Scenario, CreationAndInterfaceFaults) {
  device_->edit([](State& s) {
    // The first creation fails with E_ACCESSDENIED and error info attached. The second, by the
    // without_output rule, succeeds but returns no object, as the two connect calls below expect.
    s.rules.push_back(Rule::failing("CreateInstance", E_ACCESSDENIED)
                          .only(1)
                          .with_error_info("denied by the test"));
    s.rules.push_back(Rule::without_output("CreateInstance").only(1));
    // server_missing makes the query fail with E_NOINTERFACE. server_null makes it succeed while
    // returning a null pointer.
    s.server_missing.insert("IOPCBrowseServerAddressSpace");
    s.server_null.insert("IOPCCommon");
  });
  Ref<IOPCServer> other;
  EXPECT_EQ(connect(other), E_ACCESSDENIED);
  IErrorInfo* info = nullptr;
  // The error info comes from the failed creation just above.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR text = nullptr;
  info->GetDescription(&text);
  EXPECT_EQ(U8(text), "denied by the test");
  SysFreeString(text);
  info->Release();
  EXPECT_EQ(connect(other), S_OK);
  EXPECT_FALSE(other);

  Ref<IOPCBrowseServerAddressSpace> browse;
  EXPECT_EQ(server_.query(IID_IOPCBrowseServerAddressSpace, browse), E_NOINTERFACE);
  Ref<IOPCCommon> common;
  EXPECT_EQ(server_.query(IID_IOPCCommon, common), S_OK);
  EXPECT_FALSE(common);
}

TEST_F(Scenario, ErrorStrings) {
  device_->edit([](State& s) {
    // Vendor texts are returned verbatim, leading spaces and CRLF included.
    s.error_texts[static_cast<HRESULT>(0xE0000001)] = W("  vendor fault\r\n");
    // With only 1033 listed, any other locale (1031 below) gives E_INVALIDARG.
    s.locales = {1033};
  });
  struct Case {
    HRESULT hr;
    LCID lcid;
    HRESULT result;
    const char* text;
  };
  // The cases cover a known OPC code, a vendor text from error_texts, a system message, an unknown
  // code and an unsupported locale. The last two return E_INVALIDARG and no text.
  const Case cases[] = {
      {OPC_E_UNKNOWNITEMID, 1033, S_OK, "The item ID is not defined in the server address space"},
      {static_cast<HRESULT>(0xE0000001), 1033, S_OK, "  vendor fault\r\n"},
      {E_ACCESSDENIED, 1033, S_OK, "Access is denied.\r\n"},  // from the system
      {static_cast<HRESULT>(0xE0000002), 1033, E_INVALIDARG, nullptr},
      {OPC_E_UNKNOWNITEMID, 1031, E_INVALIDARG, nullptr},
  };
  for (const Case& c : cases) {
    LPWSTR text = nullptr;
    EXPECT_EQ(server_->GetErrorString(c.hr, c.lcid, &text), c.result);
    if (c.text != nullptr) {
      EXPECT_EQ(U8(text), c.text);
    }
    CoTaskMemFree(text);
  }
  Ref<IOPCCommon> common;
  ASSERT_EQ(server_.query(IID_IOPCCommon, common), S_OK);
  // The rule is added after the query, yet it still governs later calls. The name is recorded even
  // though the call fails.
  device_->edit([](State& s) { s.rules.push_back(Rule::failing("SetClientName", E_NOTIMPL)); });
  EXPECT_EQ(common->SetClientName(W("korvo").c_str()), E_NOTIMPL);
  device_->edit([](State& s) {
    EXPECT_EQ(s.client_names, std::vector<platform::wstring>{W("korvo")});
    // All five GetErrorString calls are recorded, including the failed ones. The fifth carries
    // locale 1031.
    EXPECT_EQ(s.error_string_calls.size(), 5u);
    EXPECT_EQ(s.error_string_calls[4].second, 1031u);
  });
}

TEST_F(Scenario, ThreadContractIsObserved) {
  device_->edit([](State& s) { s.check_threads = true; });
  OPCSERVERSTATUS* status = nullptr;
  // GetStatus is made from a fresh thread in the multithreaded apartment. It still fills status,
  // which is freed afterwards, and it counts as exactly one thread violation.
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    server_->GetStatus(&status);
    CoUninitialize();
  }).join();
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);
  device_->edit([](State& s) { EXPECT_EQ(s.thread_violations, 1); });
}

}  // namespace
