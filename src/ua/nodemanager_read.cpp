// Read of the bridge namespace: Values and the type and access attributes of
// DA items (and aliases, which read as their items) through the worker, in
// at most one Read and one Attributes request per call; everything else from
// the attribute answers. A DA Value read with an index range answers the
// elements the range selects: a client reading one element of an array must
// not get the whole array back as if it were that element.

#include <algorithm>
#include <unordered_map>

#include "ua/nodemanager.h"

namespace korvo {

namespace {

using opcua::AttributeId;

bool is_type_or_access(std::uint32_t attribute) {
  switch (static_cast<AttributeId>(attribute)) {
    case AttributeId::DataType:
    case AttributeId::ValueRank:
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel:
    case AttributeId::AccessLevelEx:
      return true;
    default:
      return false;
  }
}

// The DA item behind a DA item or an alias; null for other kinds.
const std::string* da_item_of(const NodeRef& ref) {
  if (const auto* item = std::get_if<node_ref::DaItem>(&ref)) return &item->item_id;
  if (const auto* alias = std::get_if<node_ref::AliasItem>(&ref)) return &alias->item_id;
  return nullptr;
}

void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

asio::awaitable<void> DaNodeManager::read(const opcua::RequestContext& context, double,
                                          opcua::TimestampsToReturn,
                                          std::span<opcua::ReadItem* const> items) {
  note_session_activity(context);
  std::vector<const opcua::NodeId*> ids;
  ids.reserve(items.size());
  for (auto* item : items) ids.push_back(&item->node_id);
  std::vector<NodeRef> refs;
  parse_node_ids(ids, refs);

  std::vector<std::string> value_ids, attribute_ids;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string* item_id = da_item_of(refs[i]);
    if (item_id == nullptr) continue;
    const auto attribute = static_cast<std::uint32_t>(items[i]->attribute_id);
    if (items[i]->attribute_id == AttributeId::Value) {
      // A malformed range is answered without asking the DA server.
      if (items[i]->range.valid()) value_ids.push_back(*item_id);
    } else if (is_type_or_access(attribute)) {
      attribute_ids.push_back(*item_id);
    }
  }
  sort_unique(value_ids);
  sort_unique(attribute_ids);

  std::unordered_map<std::string_view, opcua::DataValue> values;
  std::optional<opcua::DateTime> failed_at;  // one server time for the failures of the call
  const auto failure = [&](opcua::StatusCode status) {
    if (!failed_at) failed_at = clock_.wall_now();
    auto dv = opcua::DataValue::from_status(status);
    dv.server_timestamp = *failed_at;
    return dv;
  };
  if (!value_ids.empty()) {
    auto answer = co_await ask_worker<std::vector<opcua::DataValue>>(
        fmt::format("read of {} items", value_ids.size()), da_.read_timeout_ms,
        [&value_ids](ReplySender<std::vector<opcua::DataValue>> reply) {
          return WorkerRequest::Read{value_ids, std::move(reply)};
        });
    if (answer.reply) {
      auto& reply = *answer.reply;
      for (std::size_t i = 0; i < value_ids.size() && i < reply.size(); ++i) {
        values.emplace(value_ids[i], std::move(reply[i]));
      }
    } else {
      const auto dv = failure(answer.status);
      for (const auto& id : value_ids) values.emplace(id, dv);
    }
  }

  std::unordered_map<std::string_view, ItemAttributes> attributes;
  if (!attribute_ids.empty()) {
    auto answer = co_await ask_worker<std::vector<ItemAttributes>>(
        fmt::format("attribute read of {} items", attribute_ids.size()), da_.read_timeout_ms,
        [&attribute_ids](ReplySender<std::vector<ItemAttributes>> reply) {
          return WorkerRequest::Attributes{attribute_ids, std::move(reply)};
        });
    if (answer.reply) {
      const auto& reply = *answer.reply;
      for (std::size_t i = 0; i < attribute_ids.size() && i < reply.size(); ++i) {
        attributes.emplace(attribute_ids[i], reply[i]);
      }
    }
    // Only when something is to be stored.
    if (std::any_of(attributes.begin(), attributes.end(),
                    [](const auto& a) { return a.second.known; })) {
      browse_cache_->write([&](BrowseCacheContents& c) {
        for (const auto& [id, a] : attributes) {
          if (a.known) c.set_attributes(id, a);
        }
      });
    }
  }

  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = *items[i];
    const std::string* item_id = da_item_of(refs[i]);
    if (item_id != nullptr && item.attribute_id == AttributeId::Value) {
      const auto it = values.find(*item_id);
      item.set_ranged_result(it != values.end() ? it->second
                                                : failure(opcua::status::BadNotConnected));
      continue;
    }
    ItemAttributes known = ItemAttributes::unknown();
    if (item_id != nullptr) {
      if (const auto it = attributes.find(*item_id); it != attributes.end()) known = it->second;
    }
    item.set_result(
        own_node_attribute(context, refs[i], static_cast<std::uint32_t>(item.attribute_id), known));
  }
}

}  // namespace korvo
