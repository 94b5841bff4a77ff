// Write of the bridge namespace: only the Value of a DA item or alias, with
// writes allowed, reaches the worker, one entry after another.

#include "nodemanager/nodemanager.h"

namespace korvo {

// Handles a batch of write requests by first parsing every node id in one parse_node_ids call,
// whose results are read back by the same index as the items. Each item then gets its own status.
// It is BadNotWritable unless it is a DA item or alias, targets Value and da_.allow_writes holds.
// Any index range gives BadIndexRangeNoData, and an empty variant gives BadNothingToDo. The rest
// go to the worker one at a time, each awaited before the next. Each takes the worker's status or,
// when no reply came, the ask's status.
asio::awaitable<void> DaNodeManager::write(const opcua::RequestContext& context,
                                           std::span<opcua::WriteItem* const> items) {
  note_session_activity(context);
  std::vector<const opcua::NodeId*> ids;
  ids.reserve(items.size());
  for (auto* item : items) ids.push_back(&item->node_id);
  std::vector<NodeRef> refs;
  parse_node_ids(ids, refs);

  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = *items[i];
    const std::string* item_id = nullptr;
    if (const auto* da = std::get_if<node_ref::DaItem>(&refs[i])) item_id = &da->item_id;
    if (const auto* alias = std::get_if<node_ref::AliasItem>(&refs[i])) item_id = &alias->item_id;
    if (item_id == nullptr || item.attribute_id != opcua::AttributeId::Value || !da_.allow_writes) {
      item.status = opcua::status::BadNotWritable;
      continue;
    }
    if (!item.index_range.empty()) {
      item.status = opcua::status::BadIndexRangeNoData;
      continue;
    }
    if (!item.value.value) {
      item.status = opcua::status::BadNothingToDo;
      continue;
    }
    auto answer = co_await ask_worker<opcua::StatusCode>(
        fmt::format("write of '{}'", *item_id), da_.write_timeout_ms,
        [&](ReplySender<opcua::StatusCode> reply) {
          return WorkerRequest::Write{*item_id, *item.value.value, std::move(reply)};
        });
    item.status = answer.reply ? *answer.reply : answer.status;
  }
}

}  // namespace korvo
