// The node manager over the real DA worker and the simulated DA source, the
// worker running on its own thread: round trips, and what stays registered
// at the worker once it has been stopped and joined.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "../uaharness/slow_source.h"
#include "da/sim.h"
#include "opcua/status_codes.h"
#include "support.h"
#include "worker/worker.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Keeps what the worker publishes: node id text and key.
class RecordingPublication final : public PublicationSink {
 public:
  void notify_data_changes(std::vector<ItemUpdate> updates) override {
    std::lock_guard lock(mutex_);
    for (auto& u : updates) seen_.emplace_back(std::string(u.node_id.string().view()), u.key);
  }
  // Waits (up to five seconds) for a change of `node` published after this
  // call, and returns its key.
  std::optional<opcua::NotifyKey> next_key_of(std::string_view node) {
    std::size_t from;
    {
      std::lock_guard lock(mutex_);
      from = seen_.size();
    }
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex_);
        for (std::size_t k = from; k < seen_.size(); ++k) {
          if (seen_[k].first == node) return seen_[k].second;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, opcua::NotifyKey>> seen_;
};

struct RealWorker {
  explicit RealWorker(DaConfig da, std::map<std::string, std::chrono::milliseconds> slow = {},
                      AliasTable aliases = new_alias_table("Aliases"))
      : m(da, std::move(aliases)) {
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
  opcua::CreateMonitoredItem create(std::string_view item, std::uint32_t id,
                                    opcua::NotifyKey key = {}) {
    opcua::CreateMonitoredItem c;
    c.node_id = opcua::NodeId(2, item);
    c.handle = {1, id};
    c.notify_key = key;  // as the stack hands it over
    c.sampling_interval = c.revised_sampling_interval = 100;
    opcua::CreateMonitoredItem* pointers[] = {&c};
    test::run_sync(m.manager->create_monitored_items(ctx, pointers));
    return c;
  }
  void remove(const opcua::CreateMonitoredItem& c) {
    opcua::MonitoredItemRef ref{c.node_id, c.attribute_id, c.handle};
    opcua::MonitoredItemRef* pointers[] = {&ref};
    test::run_sync(m.manager->delete_monitored_items(ctx, pointers));
  }

  test::ManagerFixture m;
  SystemWorkerClock clock;
  RecordingPublication sink;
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

// The worker publishes a DA item's changes with the key of its own node
// (the newest one handed over) while it has items, and never with the key of
// an alias node, which names no node the worker publishes under.
TEST(RealWorker, ChangesGoWithTheKeyOfTheDaItemsOwnNode) {
  AliasTable aliases = new_alias_table("Aliases");
  aliases.aliases.emplace("@alias/C", AliasItem{"C", "Dynamic.Counter", "@alias"});
  RealWorker w(test::test_da_config(), {}, std::move(aliases));
  const opcua::NotifyKey own{3, 1}, renewed{3, 2}, alias_node{9, 1};

  const auto by_alias = w.create("@alias/C", 1, alias_node);
  ASSERT_EQ(by_alias.status, opcua::status::Good);
  EXPECT_EQ(w.sink.next_key_of("Dynamic.Counter"), opcua::NotifyKey{});

  const auto first = w.create("Dynamic.Counter", 2, own);
  const auto second = w.create("Dynamic.Counter", 3, own);
  ASSERT_EQ(second.status, opcua::status::Good);
  EXPECT_EQ(w.sink.next_key_of("Dynamic.Counter"), own);
  w.remove(first);
  EXPECT_EQ(w.sink.next_key_of("Dynamic.Counter"), own);

  // Every item gone, then one made again under a new generation.
  w.remove(second);
  w.remove(by_alias);
  const auto again = w.create("Dynamic.Counter", 4, renewed);
  EXPECT_EQ(w.sink.next_key_of("Dynamic.Counter"), renewed);
  w.remove(again);
  const auto& state = w.stop();
  EXPECT_TRUE(state.monitored.empty());
  const auto record = state.items.find("Dynamic.Counter");
  if (record != state.items.end()) {
    EXPECT_FALSE(record->second.notify_key);
  }
}

}  // namespace
}  // namespace korvo
