/*
 * Turns the worker's updates into Value-attribute data changes in a buffer kept between calls, and
 * hands them to the subscription cache in one call.
 */
#include "bridge/publication.h"

namespace korvo {

void SubscriptionCacheSink::notify_data_changes(std::vector<ItemUpdate> updates) {
  if (updates.empty()) return;
  batch_.clear();
  batch_.reserve(updates.size());
  for (auto& update : updates) {
    batch_.push_back({std::move(update.value), std::move(update.node_id), opcua::AttributeId::Value,
                      update.key});
  }
  cache_.notify_data_changes(batch_);
  batch_.clear();
}

}  // namespace korvo
