// The node manager over the real DA worker and the simulated DA source, the
// worker running on its own thread: round trips, and what stays registered
// at the worker once it has been stopped and joined.

#include <gtest/gtest.h>

#include <thread>

#include "../uaharness/slow_source.h"
#include "da/sim.h"
#include "opcua/status_codes.h"
#include "support.h"
#include "ua/worker.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

class NoPublication final : public PublicationSink {
 public:
  void notify_data_changes(std::vector<ItemUpdate>) override {}
};

struct RealWorker {
  explicit RealWorker(DaConfig da, std::map<std::string, std::chrono::milliseconds> slow = {})
      : m(da) {
    std::unique_ptr<DaSource> source = std::make_unique<SimDaSource>();
    if (!slow.empty()) {
      source = std::make_unique<harness::SlowDaSource>(std::move(source), std::move(slow));
    }
    worker = std::make_unique<Worker>(std::move(da), std::move(m.channel.second), std::move(source),
                                      m.status, 2, clock, sink, log);
    thread = std::thread([this] { worker->run(); });
    ctx = test::context_of(view, session);
  }
  ~RealWorker() {
    if (thread.joinable()) stop();
  }
  // Stops the worker and waits for its thread; its state may be read after.
  const WorkerState& stop() {
    EXPECT_FALSE(submit_request(m.channel.first, WorkerRequest(WorkerRequest::Shutdown{})));
    thread.join();
    return worker->state();
  }

  opcua::DataValue read(std::string_view item, opcua::AttributeId a = opcua::AttributeId::Value) {
    opcua::ReadItem r;
    r.node_id = opcua::NodeId(2, item);
    r.attribute_id = a;
    opcua::ReadItem* pointers[] = {&r};
    test::run_sync(m.manager->read(ctx, 0, opcua::TimestampsToReturn::Both, pointers));
    return r.result;
  }
  opcua::StatusCode write(std::string_view item, opcua::Variant v) {
    opcua::WriteItem w;
    w.node_id = opcua::NodeId(2, item);
    w.value = opcua::DataValue(std::move(v));
    opcua::WriteItem* pointers[] = {&w};
    test::run_sync(m.manager->write(ctx, pointers));
    return w.status;
  }
  opcua::CreateMonitoredItem create(std::string_view item, std::uint32_t id) {
    opcua::CreateMonitoredItem c;
    c.node_id = opcua::NodeId(2, item);
    c.handle = {1, id};
    c.sampling_interval = c.revised_sampling_interval = 100;
    opcua::CreateMonitoredItem* pointers[] = {&c};
    test::run_sync(m.manager->create_monitored_items(ctx, pointers));
    return c;
  }

  test::ManagerFixture m;
  SystemWorkerClock clock;
  NoPublication sink;
  GlobalWorkerLog log;
  std::unique_ptr<Worker> worker;
  std::thread thread;
  test::FakeView view;
  std::shared_ptr<opcua::Session> session = test::live_session(1);
  opcua::RequestContext ctx;
};

DaConfig writable_config() {
  DaConfig da = test::test_da_config();
  da.allow_writes = true;
  return da;
}

TEST(RealWorker, ReadWriteAndSubscribeRoundTrips) {
  RealWorker w(writable_config());
  const auto value = w.read("Static.Double");
  EXPECT_EQ(value.status, opcua::status::Good);
  EXPECT_EQ(value.value, opcua::Variant(1.5));
  EXPECT_EQ(w.read("Static.Double", opcua::AttributeId::DataType).value,
            opcua::Variant(opcua::NodeId(0, 11)));

  EXPECT_EQ(w.write("Static.Double", opcua::Variant(2.5)), opcua::status::Good);
  EXPECT_EQ(w.read("Static.Double").value, opcua::Variant(2.5));
  EXPECT_EQ(w.write("Dynamic.Counter", opcua::Variant(std::int32_t{1})),
            opcua::status::BadNotWritable);

  const auto a = w.create("Static.Double", 1);
  const auto b = w.create("Dynamic.Counter", 2);
  EXPECT_EQ(a.status, opcua::status::Good);
  EXPECT_EQ(a.initial_value->value, opcua::Variant(2.5));
  EXPECT_EQ(b.status, opcua::status::Good);

  opcua::MonitoredItemRef refs[] = {{a.node_id, a.attribute_id, a.handle},
                                    {b.node_id, b.attribute_id, b.handle}};
  opcua::MonitoredItemRef* pointers[] = {&refs[0], &refs[1]};
  test::run_sync(w.m.manager->delete_monitored_items(w.ctx, pointers));
  EXPECT_TRUE(w.stop().monitored.empty());
}

// A create that timed out leaves nothing at the worker, while one answered
// in time stays registered.
TEST(RealWorker, TimedOutCreateLeavesNoRegistration) {
  DaConfig da = test::test_da_config();
  da.read_timeout_ms = 200;
  RealWorker w(da, {{"Static.Int16", 1000ms}});
  EXPECT_EQ(w.create("Static.Double", 1).status, opcua::status::Good);

  // Keep the worker busy with a slow DA read (queued first, and waited for
  // while the create runs), then create behind it.
  auto [reply, answer] = reply_channel<std::vector<opcua::DataValue>>();
  ASSERT_FALSE(submit_request(
      w.m.channel.first, WorkerRequest(WorkerRequest::Read{{"Static.Int16"}, std::move(reply)})));
  EXPECT_EQ(w.create("Static.Double", 2).status, opcua::status::BadTimeout);
  EXPECT_TRUE(answer.wait_for(5s).value);

  const auto& state = w.stop();
  ASSERT_EQ(state.monitored.size(), 1u);
  EXPECT_TRUE(state.monitored.contains(ItemHandle{1, 1}));
}

}  // namespace
}  // namespace korvo
