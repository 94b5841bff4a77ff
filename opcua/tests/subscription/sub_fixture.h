/*
 * Scaffolding for the subscription tests. run_coroutine drives one awaitable to its end on a
 * private io_context. RecordingManager logs every monitored-item call it receives and fills in the
 * initial values. World wires an Engine, that manager and a SubscriptionService together under a
 * hand-driven clock. Tests build state with subscribe and monitor, park requests with publish
 * (whose answers are appended to answers), and step time with cycle, which ticks the engine and
 * hands the items it ended back to the service; drain repeats publish and cycle until an answer
 * arrives.
 */
#pragma once

// Helpers of the subscription tests: a recording node manager of namespace 2,
// a request context, and a small world of two sessions with three monitored
// items on two nodes.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/encoding/structure.h"
#include "opcua/node_manager.h"
#include "opcua/status_codes.h"
#include "subscription/service.h"

namespace opcua::testing {

// Each call gets a fresh io_context, so io.run() returns once the coroutine and whatever it
// spawned there have finished; future.get() then rethrows any exception the coroutine raised.
inline void run_coroutine(asio::awaitable<void> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  future.get();
}
template <class T>
T run_coroutine(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

// A ServerView with an empty type tree and namespace table, whose try_subscription_counts returns
// nullopt for every id.
class NullServer : public ServerView {
 public:
  const TypeTree& type_tree() const override { return types; }
  const NamespaceTable& namespaces() const override { return table; }
  std::optional<SubscriptionCounts> try_subscription_counts(std::uint32_t) const override {
    return std::nullopt;
  }
  TypeTree types;
  NamespaceTable table;
};

// Namespace 2. Every create gets the initial value 0.0 ("Text": a string)
// (with `initial_source` as its source timestamp) unless the node is in
// `refuse`; "Alias" items are keyed under "Target". With a gate, create
// waits on it.
class RecordingManager : public NodeManager {
 public:
  // Ownership is decided by the namespace index alone, so every node of namespace 2 is routed
  // here.
  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 2; }
  std::string manager_name() const override { return "recording"; }
  bool may_key_elsewhere(const NodeId& node) const override { return node == NodeId(2, "Alias"); }

  // Intervals and keys are recorded before any wait on the gate, so a test can inspect them while
  // the create is still suspended and `waiting` is true.
  asio::awaitable<void> create_monitored_items(
      const RequestContext&, std::span<CreateMonitoredItem* const> items) override {
    for (auto* item : items) {
      seen_intervals.push_back(item->sampling_interval);
      keys.push_back(item->notify_key);
    }
    if (gate) {
      waiting = true;
      std::error_code ignored;
      // The wait's error is discarded, so cancelling the timer releases the create just as its
      // expiry does.
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      waiting = false;
    }
    // A refused item only gets its status: it receives no initial value and is not appended to
    // `created`.
    for (auto* item : items) {
      const auto refused = refuse.find(item->node_id);
      if (refused != refuse.end()) {
        item->status = refused->second;
        continue;
      }
      item->initial_value =
          DataValue(item->node_id == NodeId(2, "Text") ? Variant(String("t")) : Variant(0.0));
      item->initial_value->source_timestamp = initial_source;
      if (item->node_id == NodeId(2, "Alias")) item->notification_node_id = NodeId(2, "Target");
      // Only nodes listed in `lend` get lent_node_text, built from the lent string and the shared
      // pointer holding it.
      if (const auto text = lend.find(item->node_id); text != lend.end())
        item->lent_node_text = {*text->second, text->second};
      created.push_back(item->handle);
    }
  }
  asio::awaitable<void> modify_monitored_items(
      const RequestContext&, std::span<ModifyMonitoredItem* const> items) override {
    for (auto* item : items) modified.push_back(*item);
    co_return;
  }
  asio::awaitable<void> set_monitoring_mode(const RequestContext&, MonitoringMode mode,
                                            std::span<MonitoredItemRef* const> items) override {
    for (auto* item : items) modes.emplace_back(mode, item->handle);
    co_return;
  }
  asio::awaitable<void> delete_monitored_items(const RequestContext&,
                                               std::span<MonitoredItemRef* const> items) override {
    for (auto* item : items) {
      deleted.push_back(item->handle);
      deleted_nodes.push_back(item->node_id);
    }
    co_return;
  }

  std::unordered_map<NodeId, StatusCode> refuse;
  // Texts lent for the ids of these nodes (see CreateMonitoredItem).
  std::unordered_map<NodeId, std::shared_ptr<const std::string>> lend;
  std::optional<DateTime> initial_source;  // of every initial value
  // A non-owning pointer; the timer must outlive any create that waits on it.
  asio::steady_timer* gate = nullptr;
  // True only between the start and the end of the gate wait.
  bool waiting = false;
  std::vector<double> seen_intervals;
  std::vector<NotifyKey> keys;  // handed to every create, in order
  std::vector<ItemHandle> created;
  std::vector<ModifyMonitoredItem> modified;
  std::vector<std::pair<MonitoringMode, ItemHandle>> modes;
  std::vector<ItemHandle> deleted;
  std::vector<NodeId> deleted_nodes;
};

// The deadband type is stored as its integer value, as DataChangeFilter holds it.
inline DataChangeFilter filter(DataChangeTrigger trigger,
                               DeadbandType deadband = DeadbandType::None, double value = 0) {
  return DataChangeFilter{trigger, static_cast<std::uint32_t>(deadband), value};
}

// The sampling interval is fixed at 100, the same as the step of World::cycle; the filter is
// wrapped in an extension object only when one is given.
inline MonitoredItemCreateRequest item_request(NodeId node, std::uint32_t client_handle,
                                               std::uint32_t queue_size = 10,
                                               std::optional<DataChangeFilter> f = std::nullopt,
                                               MonitoringMode mode = MonitoringMode::Reporting) {
  MonitoredItemCreateRequest r;
  r.item_to_monitor.node_id = std::move(node);
  r.monitoring_mode = mode;
  r.requested_parameters.client_handle = client_handle;
  r.requested_parameters.sampling_interval = 100;
  r.requested_parameters.queue_size = queue_size;
  if (f) r.requested_parameters.filter = make_extension_object(*f);
  return r;
}

// The notifications of a Publish response as (client handle, value).
inline std::vector<std::pair<std::uint32_t, DataValue>> notifications(const PublishResponse& r) {
  std::vector<std::pair<std::uint32_t, DataValue>> out;
  for (const auto& data : r.notification_message.notification_data)
    if (const auto* d = data.get<DataChangeNotification>())
      for (const auto& n : d->monitored_items) out.emplace_back(n.client_handle, n.value);
  return out;
}
// Gives the status of the first StatusChangeNotification in the message, or nullopt if it has
// none.
inline std::optional<StatusCode> status_change(const PublishResponse& r) {
  for (const auto& data : r.notification_message.notification_data)
    if (const auto* s = data.get<StatusChangeNotification>()) return s->status;
  return std::nullopt;
}

// Builds a change of the Value attribute of node (2, `node`); without `source`, the value carries
// no source timestamp.
inline DataChange change(const char* node, double value,
                         std::optional<DateTime> source = std::nullopt) {
  DataChange c{DataValue(Variant(value)), NodeId(2, node), AttributeId::Value};
  c.value.source_timestamp = source;
  return c;
}

// Two sessions (1 and 2); session 1's subscription watches "A" (handle 11)
// and "B" (handle 12), session 2's watches "A" (handle 21).
class World {
 public:
  // The service is given this manager as its only node manager, so every item is created through
  // the recorder.
  explicit World(subscription::EngineLimits limits = {})
      : engine(std::make_shared<subscription::Engine>(limits)),
        manager(std::make_shared<RecordingManager>()),
        service(engine, {manager}, 0) {}

  // Every context points at the same NullServer; cycle uses session 0 for the items the engine
  // ends.
  RequestContext context(std::uint32_t session) const {
    RequestContext c;
    c.session_id = session;
    c.user_token_id = "ANONYMOUS";
    c.server = &server;
    return c;
  }

  // The subscription is created at `start`, not at `now`. A failed create is reported through
  // EXPECT_TRUE, but the returned id is still handed back to the caller.
  std::uint32_t subscribe(std::uint32_t session, double interval = 100,
                          std::uint32_t keep_alive = 3, std::uint32_t lifetime = 9,
                          std::uint32_t max_notifications = 0) {
    CreateSubscriptionRequest r;
    r.requested_publishing_interval = interval;
    r.requested_max_keep_alive_count = keep_alive;
    r.requested_lifetime_count = lifetime;
    r.max_notifications_per_publish = max_notifications;
    r.publishing_enabled = true;
    const auto response = engine->create_subscription(session, r, start);
    EXPECT_TRUE(response.response_header.service_result.is_good());
    return response.subscription_id;
  }

  CreateMonitoredItemsResponse monitor(std::uint32_t session, std::uint32_t subscription,
                                       std::vector<MonitoredItemCreateRequest> items,
                                       TimestampsToReturn ts = TimestampsToReturn::Both) {
    CreateMonitoredItemsRequest r;
    r.subscription_id = subscription;
    r.timestamps_to_return = ts;
    r.items_to_create = std::move(items);
    return run_coroutine(service.create_monitored_items(context(session), r));
  }

  // The standard fixture: initial values are drained by one publish each.
  void standard() {
    sub1 = subscribe(1);
    sub2 = subscribe(2);
    monitor(1, sub1, {item_request(NodeId(2, "A"), 11), item_request(NodeId(2, "B"), 12)});
    monitor(2, sub2, {item_request(NodeId(2, "A"), 21)});
    drain(1);
    drain(2);
  }

  // Parks a Publish request of `session`; its answer lands in `answers`.
  void publish(std::uint32_t session, std::vector<SubscriptionAcknowledgement> acks = {},
               std::size_t max_response_size = 0) {
    // Request handles count up from 1 for each publish, so every handle within one World is
    // distinct.
    PublishRequest r;
    r.request_header.request_handle = ++request_handle;
    r.subscription_acknowledgements = std::move(acks);
    engine->publish(
        session, r,
        [this, session](PublishResponse p) { answers.emplace_back(session, std::move(p)); }, now,
        max_response_size);
  }
  // One publishing cycle later.
  void cycle() {
    // Time moves in 100 ms steps, equal to subscribe's default publishing interval, so with the
    // defaults each cycle is one publishing interval.
    now += std::chrono::milliseconds(100);
    std::vector<subscription::EndedItem> ended;
    engine->tick(now, ended);
    // Items that tick reports as ended are passed to the service so that it can finish them with
    // their node managers.
    run_coroutine(service.end_items(context(0), std::move(ended)));
  }
  // Publishes and cycles until the session's answer comes; returns it.
  PublishResponse drain(std::uint32_t session) {
    const auto before = answers.size();
    publish(session);
    // Gives up after 10 cycles, which is one simulated second at 100 ms each.
    for (int i = 0; i < 10 && answers.size() == before; ++i) cycle();
    EXPECT_GT(answers.size(), before);
    auto last = answers.back().second;
    // Clearing drops every parked answer, including those of other sessions, so only the returned
    // one is kept.
    answers.clear();
    return last;
  }
  // The (client handle, value) pairs of the session's next answer.
  std::vector<std::pair<std::uint32_t, DataValue>> taken(std::uint32_t session) {
    return notifications(drain(session));
  }

  NullServer server;
  std::shared_ptr<subscription::Engine> engine;
  std::shared_ptr<RecordingManager> manager;
  subscription::SubscriptionService service;
  // Read once, when the World is built; `now` changes only through cycle.
  subscription::Clock::time_point start = subscription::Clock::now();
  subscription::Clock::time_point now = start;
  std::uint32_t request_handle = 0;
  // Answers in arrival order, each paired with the session that asked.
  std::vector<std::pair<std::uint32_t, PublishResponse>> answers;
  std::uint32_t sub1 = 0;
  std::uint32_t sub2 = 0;
};

}  // namespace opcua::testing
