#pragma once

// The subscription cache: how code outside the server's runtime (a device
// poller, a worker thread) hands changed values to the monitored items that
// watch them.

#include <memory>
#include <span>

#include "opcua/constants.h"
#include "opcua/data_value.h"
#include "opcua/node_id.h"

namespace opcua {

namespace subscription {
class Engine;
}

// One changed value: the node and attribute it belongs to and its data value.
struct DataChange {
  DataValue value;
  NodeId node_id;
  AttributeId attribute_id = AttributeId::Value;
};

// Shared by reference count; stays usable after the server has stopped (the
// calls then do nothing).
class SubscriptionCache {
 public:
  explicit SubscriptionCache(std::shared_ptr<subscription::Engine> engine)
      : engine_(std::move(engine)) {}

  // For each change, queues a copy of the value for every monitored item of
  // every session and subscription that watches that node's attribute,
  // applying each item's monitoring mode, filter and queue. Changes of nodes
  // that nobody watches cost one lookup. Callable from any thread; never
  // waits for a client: the notifications leave with the subscriptions' next
  // publishing cycles.
  void notify_data_changes(std::span<const DataChange> changes) const;

 private:
  std::shared_ptr<subscription::Engine> engine_;
};

inline void notify_data_changes(const SubscriptionCache& cache,
                                std::span<const DataChange> changes) {
  cache.notify_data_changes(changes);
}

}  // namespace opcua
