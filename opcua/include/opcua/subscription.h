#pragma once

// The subscription cache: how code outside the server's runtime (a device
// poller, a worker thread) hands changed values to the monitored items that
// watch them.

#include <cstdint>
#include <memory>
#include <span>

#include "opcua/constants.h"
#include "opcua/data_value.h"
#include "opcua/node_id.h"

namespace opcua {

namespace subscription {
class Engine;
}

// A compact key of a node's attribute that monitored items watch, handed to
// a manager when it creates an item (`CreateMonitoredItem::notify_key`).
// Notifying by key skips hashing and comparing node ids, which is most of
// what a change of a large address space costs. A key stays good while an
// item of that node's attribute exists (or is being created); once the last
// one ends it goes stale, and a change sent with it reaches nothing, even
// when a later item of another node reuses its place.
struct NotifyKey {
  std::uint32_t slot = 0;
  std::uint32_t generation = 0;  // 0: no key
  explicit operator bool() const { return generation != 0; }
  friend bool operator==(const NotifyKey&, const NotifyKey&) = default;
};

// One changed value: the node and attribute it belongs to and its data value.
// A `key` of that node's attribute, when the sender has one, is used while it
// is good (no node lookup); once stale the change goes by node id, so a
// sender that cannot tell whether its key still holds loses nothing.
struct DataChange {
  DataValue value;
  NodeId node_id;
  AttributeId attribute_id = AttributeId::Value;
  NotifyKey key{};
};

// One changed value, addressed by key.
struct KeyedChange {
  NotifyKey key;
  DataValue value;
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
  // The same, by the keys the items' creates handed out.
  void notify_data_changes(std::span<const KeyedChange> changes) const;

 private:
  std::shared_ptr<subscription::Engine> engine_;
};

inline void notify_data_changes(const SubscriptionCache& cache,
                                std::span<const DataChange> changes) {
  cache.notify_data_changes(changes);
}
inline void notify_data_changes(const SubscriptionCache& cache,
                                std::span<const KeyedChange> changes) {
  cache.notify_data_changes(changes);
}

}  // namespace opcua
