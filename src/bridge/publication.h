#pragma once

// Hands the DA worker's value changes to the UA server's subscription cache.

#include <vector>

#include "opcua/subscription.h"
#include "worker/worker.h"

namespace korvo {

// A PublicationSink over the stack's subscription cache: each ItemUpdate
// becomes a data change of the node's Value attribute (found by the update's
// key while that is good, else by node id), and a batch goes to the cache in
// one call. Used by the worker thread only.
class SubscriptionCacheSink final : public PublicationSink {
 public:
  explicit SubscriptionCacheSink(opcua::SubscriptionCache cache) : cache_(std::move(cache)) {}

  void notify_data_changes(std::vector<ItemUpdate> updates) override;

 private:
  opcua::SubscriptionCache cache_;
  std::vector<opcua::DataChange> batch_;  // kept between calls
};

}  // namespace korvo
