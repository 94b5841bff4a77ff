/*
 * Passes non-empty batches of item updates on to the subscriptions.
 */
#include "worker/worker.h"

namespace korvo {

void Worker::publish_updates(std::vector<ItemUpdate> updates) {
  if (updates.empty()) return;
  subscriptions_.notify_data_changes(std::move(updates));
}

}  // namespace korvo
