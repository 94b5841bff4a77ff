/*
 * Adds the delays to add_items and delay: add_items forwards to the wrapped source and records a
 * sleep time for each slow id it adds, and every read or write later sleeps for the longest time
 * among its handles.
 */
#include "slow_source.h"

#include <thread>

namespace korvo::harness {

DaResult<DaItemResults> SlowDaSource::add_items(GroupHandle group, std::span<const std::string> ids,
                                                bool active) {
  // Called before the inner add, so the observer also sees ids of calls that then fail.
  if (observer_) observer_(ids);
  auto result = inner_->add_items(group, ids, active);
  if (result.ok()) {
    // Both bounds are checked, so a result shorter than ids is never indexed past its end.
    for (std::size_t i = 0; i < ids.size() && i < result->size(); ++i) {
      const auto slow = slow_.find(ids[i]);
      if (slow != slow_.end() && (*result)[i].ok()) {
        handles_[{group, (*result)[i]->server_handle}] = slow->second;
      }
    }
  }
  return result;
}

void SlowDaSource::delay(GroupHandle group, std::span<const DaServerHandle> handles) const {
  // The longest match, not the sum: handles of 100ms and 300ms sleep 300ms once.
  std::chrono::milliseconds longest{0};
  for (const auto h : handles) {
    const auto it = handles_.find({group, h});
    if (it != handles_.end()) longest = std::max(longest, it->second);
  }
  if (longest.count() > 0) std::this_thread::sleep_for(longest);
}

}  // namespace korvo::harness
