// The COM client in the contract suite every DA source keeps, against the
// test DA server registered in process for the whole run.

#include "../contract.h"
#include "da/com.h"
#include "platform/text.h"
#include "testda/testda.h"

namespace korvo::testing_contract {
namespace {

constexpr CLSID kContractServer = {
    0x6A1C2F0E, 0x5D3B, 0x4C61, {0x9E, 0x2A, 0x0C, 0x0F, 0xFE, 0xE0, 0xDA, 0x30}};

// The server lives for the whole run; COM stays initialised on the main
// thread meanwhile, so the sources' own initialisation nests inside it.
class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    device_ = testda::Device::create();
    device_->edit([](testda::State& s) {
      // Time moves on with every call, so the server's cache fills at the
      // first read of an active item, as it would after an update period.
      s.clock = [t = std::int64_t{133500000000000000}]() mutable { return t += 100'000'000; };
      s.error_texts[static_cast<HRESULT>(0xC0040001u)] =
          platform::to_wide("The value of the handle is invalid");
    });
    IClassFactory* factory = device_->factory();
    ASSERT_EQ(CoRegisterClassObject(kContractServer, factory, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    factory->Release();
  }
  void TearDown() override {
    CoRevokeClassObject(cookie_);
    device_->edit([](testda::State& s) {
      EXPECT_EQ(s.live_connections, 0);
      EXPECT_EQ(s.live_groups, 0);
    });
    device_.reset();
    CoUninitialize();
  }

 private:
  std::shared_ptr<testda::Device> device_;
  DWORD cookie_ = 0;
};

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

DaContractTarget com_target() {
  DaConfig config;
  config.clsid = "{6A1C2F0E-5D3B-4C61-9E2A-0C0FFEE0DA30}";
  config.client_name = "korvo";
  config.add_chunk = 500;
  config.read_chunk = 1000;
  DaContractTarget t;
  t.name = "ComDaSource";
  t.make = [config] { return std::make_unique<ComDaSource>(config); };
  t.description = *config.clsid;
  t.readable_ids = {"Plant.Area1.Pump1.PV", "Plant.Area2.Pump2.SP"};
  t.unknown_id = "Plant.Area1.Pump1.pv";
  t.leaf_path = {"Plant", "Area1", "Pump1"};
  t.leaf_in_path = "Plant.Area1.Pump1.PV";
  t.root_branch = "Plant";
  t.query_organization_needs_connection = true;
  t.empty_lists_need_connection = false;
  t.connect_resets_browse_position = true;
  t.unknown_group_text = "unknown DA group {}";
  t.unknown_browse_kind = DaError::Kind::Com;
  t.unknown_browse_hr = static_cast<std::int32_t>(0x80070057u);
  t.bad_read_handle_text = "The value of the handle is invalid";
  t.writable_id = "Plant.Area1.Pump1.SP";
  t.unknown_group_write_is_other = true;
  t.bad_handle_write = DaError::com(0xC0040001u, "write item", "The value of the handle is invalid")
                           .as_item_result();
  return t;
}

INSTANTIATE_TEST_SUITE_P(Com, DaSourceContract, ::testing::Values(com_target()), target_name);

}  // namespace
}  // namespace korvo::testing_contract
