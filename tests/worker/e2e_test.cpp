#include <gtest/gtest.h>

#include "da/sim.h"
#include "e2e.h"
#include "opcua/status_codes.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using opcua::StatusCode;
using test::DrivenWorker;

namespace st = opcua::status;

// The simulator behind the real queue and loop: subscribe, polls at each
// band's rate, a write seen by the next poll, unsubscribe and deactivation.
TEST(WorkerEndToEnd, SimulatorSubscriptionsLiveThroughTheLoop) {
  DrivenWorker d(std::make_unique<SimDaSource>());
  d.worker->connect_source();
  ASSERT_TRUE(d.worker->state().connected);

  auto results = d.subscribe({{"Dynamic.Counter", ItemHandle{1, 1}, 1000},
                              {"Static.Double", ItemHandle{1, 2}, 5000},
                              {"No.Such.Item", ItemHandle{1, 3}, 1000}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].status, StatusCode());
  EXPECT_EQ(results[0].initial_value.status, st::BadWaitingForInitialData);
  EXPECT_EQ(results[1].revised_interval_ms, 5000);
  EXPECT_TRUE(results[1].attributes.known);
  EXPECT_TRUE(results[2].status.is_bad());
  // The turn that served the subscribe read the first values.
  ASSERT_EQ(d.values_of("Dynamic.Counter").size(), 1u);
  ASSERT_EQ(d.values_of("Static.Double").size(), 1u);

  d.run_for(10s);
  // Each band polls at its own rate (the simulator stamps every read anew,
  // so every poll is news).
  const auto counter = d.values_of("Dynamic.Counter");
  EXPECT_EQ(counter.size(), 11u);
  for (const auto& v : counter) EXPECT_EQ(v.status_or_good(), StatusCode());
  EXPECT_NE(counter.front().value, counter.back().value);
  EXPECT_EQ(d.values_of("Static.Double").size(), 3u);
  EXPECT_GE(d.status->snapshot().PollCount, 11u);

  auto written = d.ask<StatusCode>([](auto reply) {
    return WorkerRequest::Write{"Static.Double", opcua::Variant(2.5), std::move(reply)};
  });
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, StatusCode());
  d.run_for(6s);
  const auto doubles = d.values_of("Static.Double");
  ASSERT_EQ(doubles.size(), 4u);
  EXPECT_EQ(doubles.back().value, opcua::Variant(2.5));

  // Unsubscribed: polled until the grace period ends, then no more.
  d.tell(WorkerRequest::Unsubscribe{{ItemHandle{1, 1}}});
  d.run_for(61s);
  const std::size_t seen = d.values_of("Dynamic.Counter").size();
  EXPECT_TRUE(d.worker->state().items.at("Dynamic.Counter").slot.is_unassigned());
  d.run_for(5s);
  EXPECT_EQ(d.values_of("Dynamic.Counter").size(), seen);

  EXPECT_FALSE(submit_request(*d.sender, WorkerRequest::Shutdown{}));
  EXPECT_FALSE(d.worker->run_turn());
}

}  // namespace
}  // namespace korvo
