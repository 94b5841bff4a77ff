// The subscription engine under the bridge's load: 100,000 monitored items
// over 10 subscriptions, every value changing, fed through the cache from one
// thread. Measures the time of one 10,000-change batch, the server-side cost
// of a whole publishing round (100,000 notifications collected into Publish
// responses, without encoding or transport) and the memory per monitored
// item: resident, and allocated (heap_per_item, exact where resident memory
// moves with what the allocator keeps).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../opcua/src/subscription/engine.h"
#include "resident.h"

namespace {

using namespace opcua;
using namespace opcua::subscription;

constexpr std::size_t kItems = 100'000;
constexpr std::size_t kSubscriptions = 10;
constexpr std::size_t kBatch = 10'000;

class NoManager : public NodeManager {
 public:
  bool is_own_node(const NodeId&) const override { return true; }
  std::string manager_name() const override { return "bench"; }
};

using korvo::bench::heap_in_use;
using korvo::bench::resident_bytes;

NodeId node(std::size_t i) {
  return NodeId(2, "Plant/Area" + std::to_string(i / 1000) + "/Tag" + std::to_string(i));
}

struct Load {
  Load() {
    EngineLimits limits;
    limits.max_monitored_items_per_sub = 0;
    engine = std::make_shared<Engine>(limits);
    const auto manager = std::make_shared<NoManager>();
    const auto before = resident_bytes();
    const auto heap_before = heap_in_use();
    for (std::size_t s = 0; s < kSubscriptions; ++s) {
      CreateSubscriptionRequest request;
      request.requested_publishing_interval = 1000;
      request.publishing_enabled = true;
      subscriptions.push_back(engine->create_subscription(1, request, now).subscription_id);
      CreateMonitoredItemsRequest items;
      items.subscription_id = subscriptions.back();
      items.timestamps_to_return = TimestampsToReturn::Both;
      for (std::size_t i = s; i < kItems; i += kSubscriptions) {
        MonitoredItemCreateRequest item;
        item.item_to_monitor.node_id = node(i);
        item.requested_parameters.client_handle = static_cast<std::uint32_t>(i);
        item.requested_parameters.sampling_interval = -1;
        item.requested_parameters.queue_size = 1;
        items.items_to_create.push_back(std::move(item));
      }
      auto prepared = engine->prepare_create(1, items, [&](const NodeId&) {
        return Owner{manager, false};
      });
      for (std::size_t k = 0; k < prepared.items.size(); ++k)
        keys[s + k * kSubscriptions] = prepared.items[k].call.notify_key;
      std::vector<EndedItem> ended;
      engine->commit_create(1, items.subscription_id, items.timestamps_to_return, prepared.items,
                            prepared.response, ended);
    }
    bytes_per_item = static_cast<double>(resident_bytes() - before) / kItems;
    heap_per_item = static_cast<double>(heap_in_use() - heap_before) / kItems;
    for (std::size_t b = 0; b < kItems / kBatch; ++b) {
      std::vector<DataChange> batch;
      for (std::size_t i = b * kBatch; i < (b + 1) * kBatch; ++i)
        batch.push_back(DataChange{DataValue(Variant(0.0)), node(i), AttributeId::Value});
      batches.push_back(std::move(batch));
    }
    // The same changes as the bridge sends them: the node id and the key
    // the item's create handed over.
    for (const auto& batch : batches) {
      keyed_batches.push_back(batch);
      for (auto& change : keyed_batches.back()) {
        const auto i = static_cast<std::size_t>(&change - keyed_batches.back().data());
        change.key = keys[(&batch - batches.data()) * kBatch + i];
      }
    }
  }
  // Gives every change of every batch a new value and source timestamp.
  void advance() {
    ++round;
    const auto ts = DateTime::now();
    for (auto& batch : batches) {
      for (auto& change : batch) {
        change.value.value = Variant(static_cast<double>(round));
        change.value.source_timestamp = ts;
      }
    }
  }
  // One publishing round: a Publish request per subscription, then the cycle.
  // `max_response_size` as a client's channel would set it (0: no limit).
  std::size_t publish_round(std::size_t max_response_size = 0) {
    std::size_t delivered = 0;
    std::vector<SubscriptionAcknowledgement> acks;
    acks.swap(pending_acks);
    for (std::size_t s = 0; s < kSubscriptions; ++s) {
      PublishRequest request;
      if (s == 0) request.subscription_acknowledgements = acks;
      engine->publish(
          1, request,
          [&](PublishResponse r) {
            for (const auto& data : r.notification_message.notification_data)
              if (const auto* d = data.get<DataChangeNotification>())
                delivered += d->monitored_items.size();
            if (!r.notification_message.notification_data.empty())
              pending_acks.push_back({r.subscription_id, r.notification_message.sequence_number});
          },
          now, max_response_size);
    }
    now += std::chrono::milliseconds(1000);
    std::vector<EndedItem> ended;
    engine->tick(now, ended);
    return delivered;
  }

  std::shared_ptr<Engine> engine;
  std::vector<std::uint32_t> subscriptions;
  std::vector<std::vector<DataChange>> batches;
  std::vector<NotifyKey> keys = std::vector<NotifyKey>(kItems);
  std::vector<std::vector<DataChange>> keyed_batches;
  std::vector<SubscriptionAcknowledgement> pending_acks;
  double bytes_per_item = 0;
  double heap_per_item = 0;  // allocated and in use
  std::uint64_t round = 0;
  // The engine's clock, one publishing interval per round; kept across the
  // benchmark's runs so that every round finds its cycles due.
  Clock::time_point now = Clock::now();
};

Load& load() {
  static Load instance;
  return instance;
}

void BM_NotifyBatchOf10000(benchmark::State& state) {
  auto& l = load();
  std::size_t b = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (b == 0) l.advance();
    state.ResumeTiming();
    l.engine->notify(l.batches[b]);
    b = (b + 1) % l.batches.size();
  }
  state.counters["changes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                   benchmark::Counter::kIsRate);
  state.counters["bytes_per_item"] = l.bytes_per_item;
  state.counters["heap_per_item"] = l.heap_per_item;
}
BENCHMARK(BM_NotifyBatchOf10000)->Unit(benchmark::kMicrosecond);

// The same batch with the items' keys beside the node ids: no node lookup.
void BM_NotifyKeyedBatchOf10000(benchmark::State& state) {
  auto& l = load();
  std::size_t b = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (b == 0) {
      ++round;
      for (auto& batch : l.keyed_batches)
        for (auto& change : batch) change.value.value = Variant(static_cast<double>(round));
    }
    state.ResumeTiming();
    l.engine->notify(l.keyed_batches[b]);
    b = (b + 1) % l.keyed_batches.size();
  }
  state.counters["changes/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NotifyKeyedBatchOf10000)->Unit(benchmark::kMicrosecond);

// All 100,000 changes through the cache, then collected by Publish.
void BM_PublishRoundOf100000(benchmark::State& state) {
  auto& l = load();
  std::size_t delivered = 0;
  for (auto _ : state) {
    l.advance();
    for (const auto& batch : l.batches) l.engine->notify(batch);
    delivered += l.publish_round();
  }
  state.counters["notifications/s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["delivered_per_round"] =
      static_cast<double>(delivered) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PublishRoundOf100000)->Unit(benchmark::kMillisecond);

// The same with a size limit on every response, as a client's channel sets
// it: every notification is measured against it.
void BM_SizedPublishRoundOf100000(benchmark::State& state) {
  auto& l = load();
  std::size_t delivered = 0;
  for (auto _ : state) {
    l.advance();
    for (const auto& batch : l.batches) l.engine->notify(batch);
    delivered += l.publish_round(1 << 24);
  }
  state.counters["notifications/s"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SizedPublishRoundOf100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
