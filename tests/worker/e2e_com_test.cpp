#include <gtest/gtest.h>

#include "../comclient/server_support.h"
#include "da/com.h"
#include "e2e.h"
#include "opcua/status_codes.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using opcua::StatusCode;
using test::DrivenWorker;

namespace st = opcua::status;

class WorkerOverCom : public comtest::ServerScenario {
 protected:
  void TearDown() override {
    driven_.reset();  // the worker's source lets go of the server first
    comtest::ServerScenario::TearDown();
  }
  DrivenWorker& start() {
    DaConfig config = default_da_config();
    // Device reads: the test server fills its cache on its own (real)
    // clock, which the worker's test clock does not drive.
    config.read_mode = ReadMode::Device;
    config.prog_id = config_.prog_id;
    config.client_name = config_.client_name;
    driven_ = std::make_unique<DrivenWorker>(std::make_unique<ComDaSource>(config), config);
    return *driven_;
  }

  std::unique_ptr<DrivenWorker> driven_;
};

// The worker over the COM client and the test DA server: the server dies
// and comes back, and the subscriptions deliver again without the client
// doing anything.
TEST_F(WorkerOverCom, SubscriptionsSurviveAServerRestart) {
  DrivenWorker& d = start();
  d.worker->connect_source();
  ASSERT_TRUE(d.worker->state().connected);

  auto results = d.subscribe({{"Plant.Area1.Pump1.PV", ItemHandle{1, 1}, 1000},
                              {"Plant.Area2.Pump2.SP", ItemHandle{1, 2}, 5000},
                              {"Plant.Nope", ItemHandle{1, 3}, 1000}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status, StatusCode());
  EXPECT_EQ(results[1].status, StatusCode());
  EXPECT_EQ(results[2].status, st::BadNodeIdUnknown);
  ASSERT_FALSE(d.values_of("Plant.Area1.Pump1.PV").empty());
  EXPECT_EQ(d.values_of("Plant.Area1.Pump1.PV").back().value, opcua::Variant(11.0));
  d.run_for(3s);

  device_->kill(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  d.run_for(2s);
  EXPECT_FALSE(d.worker->state().connected);
  EXPECT_EQ(d.values_of("Plant.Area1.Pump1.PV").back().status, st::BadNotConnected);
  EXPECT_EQ(d.values_of("Plant.Area2.Pump2.SP").back().status, st::BadNotConnected);
  // Attempts while the server is down fail and are retried.
  d.run_for(6s);
  EXPECT_FALSE(d.worker->state().connected);

  state([](testda::State& s) {
    s.find_leaf(comtest::W("Plant.Area1.Pump1.PV"))->value = testda::Value::r8(42.0);
  });
  device_->restart();
  d.run_for(12s);
  EXPECT_TRUE(d.worker->state().connected);
  EXPECT_EQ(d.worker->state().monitored.size(), 2u);
  const auto pv = d.values_of("Plant.Area1.Pump1.PV");
  EXPECT_EQ(pv.back().status_or_good(), StatusCode());
  EXPECT_EQ(pv.back().value, opcua::Variant(42.0));
  EXPECT_EQ(d.values_of("Plant.Area2.Pump2.SP").back().status_or_good(), StatusCode());
  EXPECT_EQ(d.worker->state().items.at("Plant.Area1.Pump1.PV").slot, ItemSlot::in_band(0));
  EXPECT_EQ(d.worker->state().items.at("Plant.Area2.Pump2.SP").slot, ItemSlot::in_band(1));

  EXPECT_FALSE(submit_request(*d.sender, WorkerRequest::Shutdown{}));
  EXPECT_FALSE(d.worker->run_turn());
}

}  // namespace
}  // namespace korvo
