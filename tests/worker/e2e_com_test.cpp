#include <gtest/gtest.h>

#include "../da/com/server_support.h"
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
  DrivenWorker& start(ReadMode mode = ReadMode::Device) {
    DaConfig config = default_da_config();
    config.read_mode = mode;
    config.limp_retry_s = 30;
    config.prog_id = config_.prog_id;
    config.client_name = config_.client_name;
    driven_ = std::make_unique<DrivenWorker>(std::make_unique<ComDaSource>(config), config);
    // The server fills its cache on the worker's test clock.
    state([this](testda::State& s) {
      s.clock = [clock = &driven_->clock] { return clock->wall_now().ticks(); };
    });
    return *driven_;
  }
  bool logged(std::string_view text) const {
    for (const auto& t : driven_->log.texts(kWorkerTarget)) {
      if (t.find(text) != std::string_view::npos) return true;
    }
    return false;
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

// Auto mode over the COM client: the cache serves the band; an item whose
// cache never fills goes limp and is read from the device; once the cache
// delivers, the probe returns it and normal mode is restored.
TEST_F(WorkerOverCom, AutoModeGoesLimpForAnEmptyCacheAndReturnsByItself) {
  const std::string pv = "Plant.Area1.Pump1.PV";
  const std::string sp = "Plant.Area2.Pump2.SP";
  state([&](testda::State& s) { s.find_leaf(comtest::W(sp))->cache_never_fills = true; });
  DrivenWorker& d = start(ReadMode::Auto);
  d.worker->connect_source();
  ASSERT_TRUE(d.worker->state().connected);
  auto results = d.subscribe({{pv, ItemHandle{1, 1}, 1000}, {sp, ItemHandle{1, 2}, 1000}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, StatusCode());
  EXPECT_EQ(results[1].status, StatusCode());

  d.run_for(3s);
  const auto& items = d.worker->state().items;
  ASSERT_FALSE(d.values_of(pv).empty());
  EXPECT_EQ(d.values_of(pv).back().status_or_good(), StatusCode());
  EXPECT_FALSE(items.at(pv).limp);
  EXPECT_FALSE(items.at(sp).limp);
  EXPECT_FALSE(d.status->snapshot().LimpMode);

  // Ten seconds without a value from the cache: device reads.
  d.run_for(10s);
  EXPECT_TRUE(items.at(sp).limp);
  EXPECT_FALSE(items.at(pv).limp);
  EXPECT_TRUE(logged("'" + sp + "': LIMP MODE - no value from the server's cache"));
  EXPECT_TRUE(logged("LIMP MODE entered"));
  EXPECT_TRUE(d.status->snapshot().LimpMode);
  EXPECT_EQ(d.status->snapshot().DeviceReadItems, 1u);
  EXPECT_EQ(d.values_of(sp).back().status_or_good(), StatusCode());
  EXPECT_EQ(d.values_of(sp).back().value, opcua::Variant(50.0));

  // The cache fills; the next probe finds it.
  state([&](testda::State& s) { s.find_leaf(comtest::W(sp))->cache_never_fills = false; });
  d.run_for(31s);
  EXPECT_FALSE(items.at(sp).limp);
  EXPECT_TRUE(logged("'" + sp + "': normal mode - the server's cache delivers a value again"));
  EXPECT_TRUE(logged("normal mode restored"));
  EXPECT_FALSE(d.status->snapshot().LimpMode);
  EXPECT_EQ(d.status->snapshot().DeviceReadItems, 0u);

  EXPECT_FALSE(submit_request(*d.sender, WorkerRequest::Shutdown{}));
  EXPECT_FALSE(d.worker->run_turn());
}

}  // namespace
}  // namespace korvo
