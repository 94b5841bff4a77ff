/*
 * Implements the per-node browse state that node managers fill, and the defaults of the
 * NodeManager interface. A BrowseNode holds one browse request's filters and reference limit. It
 * accepts an offered reference only when the reference matches direction, reference type and node
 * class and the node is not yet full. References to other managers' nodes are kept apart, to be
 * described later. The default operations either leave items untouched or give each item one fixed
 * refusal status.
 */
#include "opcua/node_manager.h"
#include "opcua/ns0_ids.h"

namespace opcua {

BrowseNode::BrowseNode(NodeId node_id, BrowseDirection direction, NodeId reference_type,
                       bool include_subtypes, std::uint32_t node_class_mask,
                       std::uint32_t result_mask, std::uint32_t max_references)
    : node_id_(std::move(node_id)),
      direction_(direction),
      reference_type_(std::move(reference_type)),
      include_subtypes_(include_subtypes),
      node_class_mask_(node_class_mask),
      result_mask_(result_mask),
      max_references_(max_references) {}

// When a reference type is set, the type tree decides; include_subtypes_ chooses whether subtypes
// of the requested type also pass.
bool BrowseNode::admits_reference_type(const NodeId& type, const TypeTree& types) const {
  // A null reference type admits every reference (OPC UA Part 4, 5.8.2.2).
  if (reference_type_.is_null()) return true;
  return types.is_subtype_locked(type, reference_type_, include_subtypes_);
}

bool BrowseNode::matches(const BrowseReference& reference, const TypeTree& types) const {
  // Direction Both passes both checks, so only Forward and Inverse can reject a reference here.
  if (direction_ == BrowseDirection::Forward && !reference.is_forward) return false;
  if (direction_ == BrowseDirection::Inverse && reference.is_forward) return false;
  if (!admits_reference_type(reference.reference_type, types)) return false;
  // Mask 0 admits every class; a target of unknown class passes too.
  if (node_class_mask_ != 0 && reference.node_class != NodeClass::Unspecified &&
      (node_class_mask_ & static_cast<std::uint32_t>(reference.node_class)) == 0) {
    return false;
  }
  return true;
}

bool BrowseNode::full() const {
  // A limit of 0 means no limit. Local and external references count together: with a limit of 3,
  // two offered references plus one external one make the node full.
  return max_references_ != 0 && references_.size() + external_.size() >= max_references_;
}

BrowseNode::Offer BrowseNode::offer(BrowseReference reference, const TypeTree& types) {
  // The filter runs before the fullness check, so Full is returned only for a reference the
  // request would have returned. That tells the caller that a continuation is needed.
  if (!matches(reference, types)) return Offer::FilteredOut;
  if (full()) return Offer::Full;
  references_.push_back(std::move(reference));
  return Offer::Added;
}

// Skips matches() and full() and sets only type, direction and target; describe_targets completes
// the rest later. The reference counts towards full() at once.
void BrowseNode::add_external_reference(NodeId reference_type, bool is_forward, NodeId target) {
  BrowseReference r;
  r.reference_type = std::move(reference_type);
  r.is_forward = is_forward;
  r.target = ExpandedNodeId(std::move(target));
  external_.emplace_back(std::move(r), true);
}

// The defaults of the interface.

asio::awaitable<void> NodeManager::read(const RequestContext&, double, TimestampsToReturn,
                                        std::span<ReadItem* const>) {
  // Reads nothing, so every item keeps the status it had on entry.
  co_return;
}

namespace {
// Gives every item the same refusal. The history defaults below return this awaitable directly
// rather than being coroutines themselves, so the items must outlive its awaiting.
asio::awaitable<void> history_unsupported(std::span<HistoryItem* const> items) {
  for (auto* item : items)
    item->status = StatusCode(0x80720000u);  // BadHistoryOperationUnsupported
  co_return;
}
}  // namespace

asio::awaitable<void> NodeManager::history_read_raw_modified(const RequestContext&,
                                                             std::span<HistoryItem* const> items) {
  return history_unsupported(items);
}
asio::awaitable<void> NodeManager::history_read_processed(const RequestContext&,
                                                          std::span<HistoryItem* const> items) {
  return history_unsupported(items);
}
asio::awaitable<void> NodeManager::history_read_at_time(const RequestContext&,
                                                        std::span<HistoryItem* const> items) {
  return history_unsupported(items);
}
asio::awaitable<void> NodeManager::history_read_events(const RequestContext&,
                                                       std::span<HistoryItem* const> items) {
  return history_unsupported(items);
}
asio::awaitable<void> NodeManager::history_read_annotations(const RequestContext&,
                                                            std::span<HistoryItem* const> items) {
  return history_unsupported(items);
}
asio::awaitable<void> NodeManager::history_update(const RequestContext&,
                                                  std::span<HistoryItem* const> items) {
  return history_unsupported(items);
}

asio::awaitable<void> NodeManager::write(const RequestContext&, std::span<WriteItem* const> items) {
  // Refuses every write with one status and changes nothing.
  for (auto* item : items) item->status = StatusCode(0x803B0000u);  // BadNotWritable
  co_return;
}

asio::awaitable<void> NodeManager::register_nodes(const RequestContext&,
                                                  std::span<RegisterNodeItem* const> items) {
  // By default each item gets its own node id back as its registered id.
  for (auto* item : items) item->registered_id = item->node_id;
  co_return;
}

asio::awaitable<void> NodeManager::create_monitored_items(
    const RequestContext&, std::span<CreateMonitoredItem* const> items) {
  for (auto* item : items) item->status = StatusCode(0x803D0000u);  // BadNotSupported
  co_return;
}

}  // namespace opcua
