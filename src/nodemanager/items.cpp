// Monitored items of the bridge namespace: Value items of DA items and
// aliases are subscribed at the worker (one Subscribe per create call);
// every other item gets the attribute answer as its initial value. Modify,
// monitoring mode and delete only queue one request each.

#include "nodemanager/nodemanager.h"

namespace korvo {

namespace {

ItemHandle worker_handle(const opcua::ItemHandle& h) {
  return {h.subscription_id, h.monitored_item_id};
}

}  // namespace

bool DaNodeManager::may_key_elsewhere(const opcua::NodeId& node) const {
  return node.namespace_index() == namespace_index_ && node.is_string() &&
         node.string().view().starts_with("@alias/");
}

asio::awaitable<void> DaNodeManager::create_monitored_items(
    const opcua::RequestContext& context, std::span<opcua::CreateMonitoredItem* const> items) {
  note_session_activity(context);
  std::vector<const opcua::NodeId*> ids;
  ids.reserve(items.size());
  for (auto* item : items) ids.push_back(&item->node_id);
  std::vector<NodeRef> refs;
  parse_node_ids(ids, refs);

  // The parsed ids of Value items move into the request, which moves to
  // the worker: a create of many items copies no id again.
  std::vector<SubscribeEntry> entries;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = *items[i];
    std::string* item_id = nullptr;
    if (auto* da = std::get_if<node_ref::DaItem>(&refs[i])) item_id = &da->item_id;
    auto* alias = std::get_if<node_ref::AliasItem>(&refs[i]);
    if (alias != nullptr) item_id = &alias->item_id;
    if (item_id != nullptr && item.attribute_id == opcua::AttributeId::Value) {
      // The worker publishes under the DA item's node: an alias follows it,
      // and only a key of that node itself may go with the item's changes.
      opcua::NotifyKey key;
      if (alias != nullptr) {
        item.notification_node_id = node_id(alias->item_id);
      } else if (item.node_id.string().view() == *item_id) {
        key = item.notify_key;
      }
      entries.push_back(
          {std::move(*item_id), worker_handle(item.handle), item.sampling_interval, key});
      positions.push_back(i);
      continue;
    }
    auto value = own_node_attribute(context, refs[i], static_cast<std::uint32_t>(item.attribute_id),
                                    ItemAttributes::unknown());
    if (value.status_or_good().is_bad()) {
      item.status = value.status_or_good();
    } else {
      item.initial_value = std::move(value);
      item.status = opcua::status::Good;
    }
  }
  if (entries.empty()) co_return;
  // A browsed item's id is kept by the browse cache for as long as the
  // cache lives, and nothing removes it: the worker's record borrows that
  // text (holding the cache) instead of keeping a copy of its own, and so
  // does the stack for the item's node id when it is that text.
  browse_cache_->read([&](const BrowseCacheContents& c) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
      auto& e = entries[k];
      const std::string_view stored = c.stored_id(e.item_id);
      if (stored.empty()) continue;
      e.shared_text = ItemId(stored, browse_cache_);
      auto& item = *items[positions[k]];
      if (item.node_id.is_string() && item.node_id.string() == stored)
        item.lent_node_text = {stored, browse_cache_};
    }
  });

  const std::size_t count = entries.size();
  std::vector<ItemHandle> handles;
  handles.reserve(count);
  for (const auto& e : entries) handles.push_back(e.handle);
  auto answer = co_await ask_worker<std::vector<SubscribeResult>>(
      fmt::format("subscribe of {} items", count), da_.read_timeout_ms,
      [&entries](ReplySender<std::vector<SubscribeResult>> reply) {
        return WorkerRequest::Subscribe{std::move(entries), std::move(reply)};
      });
  if (!answer.reply) {
    for (const auto i : positions) items[i]->status = answer.status;
    co_return;
  }
  auto& results = *answer.reply;
  std::vector<ItemHandle> unanswered;
  for (std::size_t k = 0; k < count; ++k) {
    auto& item = *items[positions[k]];
    if (k >= results.size()) {
      // A short reply: nothing may stay registered for these.
      item.status = opcua::status::BadNotConnected;
      unanswered.push_back(handles[k]);
      continue;
    }
    auto& result = results[k];
    const double s = item.sampling_interval;
    const double r = result.revised_interval_ms;
    if (s == 0) {
      item.revised_sampling_interval = r;
    } else if (r > 0 && r < s) {
      item.revised_sampling_interval = r;
    } else {
      item.revised_sampling_interval = s;
    }
    item.initial_value = std::move(result.initial_value);
    item.status = result.status;
    if (result.attributes.known && item.node_id.namespace_index() == namespace_index_ &&
        item.node_id.is_string()) {
      browse_cache_->write([&](BrowseCacheContents& c) {
        c.set_attributes(item.node_id.string().view(), result.attributes);
      });
    }
  }
  if (!unanswered.empty()) {
    submit_request(requests_, WorkerRequest::Unsubscribe{std::move(unanswered)});
  }
}

namespace {

template <class Item>
bool bridge_value_item(const Item& item, std::uint16_t ns) {
  return item.node_id.namespace_index() == ns && item.attribute_id == opcua::AttributeId::Value;
}

}  // namespace

asio::awaitable<void> DaNodeManager::modify_monitored_items(
    const opcua::RequestContext& context, std::span<opcua::ModifyMonitoredItem* const> items) {
  note_session_activity(context);
  std::vector<std::pair<ItemHandle, double>> changes;
  for (const auto* item : items) {
    if (bridge_value_item(*item, namespace_index_)) {
      changes.emplace_back(worker_handle(item->handle), item->sampling_interval);
    }
  }
  if (!changes.empty()) submit_request(requests_, WorkerRequest::Modify{std::move(changes)});
  co_return;
}

asio::awaitable<void> DaNodeManager::set_monitoring_mode(
    const opcua::RequestContext& context, opcua::MonitoringMode mode,
    std::span<opcua::MonitoredItemRef* const> items) {
  note_session_activity(context);
  std::vector<ItemHandle> handles;
  for (const auto* item : items) {
    if (bridge_value_item(*item, namespace_index_)) handles.push_back(worker_handle(item->handle));
  }
  if (!handles.empty()) {
    submit_request(requests_, WorkerRequest::SetMonitoringMode{
                                  std::move(handles), mode == opcua::MonitoringMode::Disabled});
  }
  co_return;
}

asio::awaitable<void> DaNodeManager::delete_monitored_items(
    const opcua::RequestContext& context, std::span<opcua::MonitoredItemRef* const> items) {
  note_session_activity(context);
  std::vector<ItemHandle> handles;
  for (const auto* item : items) {
    if (bridge_value_item(*item, namespace_index_)) handles.push_back(worker_handle(item->handle));
  }
  if (!handles.empty()) submit_request(requests_, WorkerRequest::Unsubscribe{std::move(handles)});
  co_return;
}

}  // namespace korvo
