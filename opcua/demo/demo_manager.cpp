/*
 * Serves a small OPC UA address space in one namespace: a Demo folder holding a tick counter, a
 * writable double and string, a Reset method, a count of monitored items, the caller's user token,
 * and a Many folder of numbered double variables. Each request turns a string node id into a Node
 * through parse and answers from its kind, computing values from elapsed time or from state
 * guarded by mutex_. Changes reach subscribers through cache_: feed sends counter and item-count
 * changes and, once a second, the watched Many variables, while push advances a step instead.
 * create_monitored_items and delete_monitored_items keep the watched_ table that publish_many
 * walks, and stored mode keeps precomputed values that reads return and publish_many rewrites.
 */
#include "demo_manager.h"

#include <algorithm>
#include <charconv>
#include <shared_mutex>

#include "opcua/ns0_ids.h"
#include "opcua/status_codes.h"

namespace demo {

using namespace opcua;

namespace {

// Namespace-0 identifiers, named by their constants, used as reference types and type definitions
// in browse results.
constexpr std::uint32_t kOrganizes = 35;
constexpr std::uint32_t kHasComponent = 47;
constexpr std::uint32_t kFolderType = 61;
constexpr std::uint32_t kBaseDataVariableType = 63;

// Continuation point holding the references that did not fit into a browse result; the next browse
// moves them out and chains a fresh Pending if they still overflow.
struct Pending final : ContinuationPoint {
  std::vector<BrowseReference> rest;
};

// Integer values 1 and 6 map to Object, 5 to Method and any other value to Variable; callers pass
// static_cast<int> of a Kind, so the enum's numbering decides each node's class.
NodeClass class_of(int kind) {
  switch (kind) {
    case 1:
    case 6:
      return NodeClass::Object;
    case 5:
      return NodeClass::Method;
    default:
      return NodeClass::Variable;
  }
}

}  // namespace

// With id_pad 2 the prefix is "Demo/Many/__V", so variable 7 is "Demo/Many/__V7"; watched_ gets
// one slot per variable, indexed by the variable's number, and many_ids_ holds the same ids
// prebuilt in order.
DemoManager::DemoManager(std::uint16_t ns, int variables, std::size_t id_pad)
    : ns_(ns),
      variables_(variables),
      many_prefix_("Demo/Many/" + std::string(id_pad, '_') + "V"),
      watched_(static_cast<std::size_t>(variables)) {
  many_ids_.reserve(static_cast<std::size_t>(variables));
  for (int i = 0; i < variables; ++i) many_ids_.push_back(id(many_prefix_ + std::to_string(i)));
}

// Builds one DataValue per variable, valued at its index, and a map from node id to position so
// that read_at_once can answer Value reads without parsing the id.
void DemoManager::set_stored_mode() {
  stored_mode_ = true;
  const auto now = DateTime::now();
  stored_.reserve(many_ids_.size());
  stored_index_.reserve(many_ids_.size());
  for (std::size_t i = 0; i < many_ids_.size(); ++i) {
    DataValue v(Variant(static_cast<double>(i)));
    v.source_timestamp = now;
    v.server_timestamp = now;
    stored_.push_back(std::move(v));
    stored_index_.emplace(many_ids_[i], static_cast<int>(i));
  }
}

// In stored mode every stored value becomes index + offset under the exclusive lock, so a reader
// holding the shared lock sees either the whole old sweep or the whole new one.
void DemoManager::publish_many(double offset, DateTime at) {
  if (stored_mode_) {
    std::unique_lock lock(stored_mutex_);
    for (std::size_t i = 0; i < stored_.size(); ++i) {
      auto& v = stored_[i];
      v.value = Variant(static_cast<double>(i) + offset);
      v.source_timestamp = at;
      v.server_timestamp = at;
    }
  }
  // Only the variables that items watch, by their keys, handed over a few
  // thousand at a time: one batch of every variable would keep megabytes
  // resident from one second to the next.
  constexpr std::size_t kBatch = 4096;
  auto& batch = keyed_batch_;
  // The loop ends only at the break once first passes the table; watched_mutex_ is held per batch,
  // not across the notify, so monitored items can be added or removed between batches. With 10,000
  // variables the batches start at 0, 4096 and 8192, the last covering 1,808 slots.
  for (std::size_t first = 0;; first += kBatch) {
    batch.clear();
    {
      std::lock_guard lock(watched_mutex_);
      if (first >= watched_.size()) break;
      const auto end = std::min(watched_.size(), first + kBatch);
      for (std::size_t i = first; i < end; ++i) {
        // A slot without a key has no item watching it, or its last item was deleted.
        if (!watched_[i].key) continue;
        DataValue v(Variant(static_cast<double>(i) + offset));
        v.source_timestamp = at;
        v.server_timestamp = at;
        batch.push_back({watched_[i].key, std::move(v)});
      }
    }
    if (!batch.empty()) cache_->notify_data_changes(batch);
  }
  // Cleared after the last batch so the reused buffer holds no values between calls; its capacity
  // stays.
  batch.clear();
}

std::vector<NamespaceMetadata> DemoManager::user_namespaces(const RequestContext&) const {
  NamespaceMetadata m;
  m.namespace_uri = kNamespaceUri;
  m.namespace_index = ns_;
  m.static_node_id_types = {1};
  return {m};
}

// Any other namespace or a non-string id yields a default Node, which callers treat as unknown.
// Fixed names must match exactly; Many variables match the prefix followed by an index.
DemoManager::Node DemoManager::parse(const NodeId& node) const {
  if (node.namespace_index() != ns_ || !node.is_string()) return {};
  const std::string_view s = node.string().view();
  if (s == "Demo") return {Kind::Folder, 0, "Demo"};
  if (s == "Demo/Counter") return {Kind::Counter, 0, "Counter"};
  if (s == "Demo/Double") return {Kind::Double, 0, "Double"};
  if (s == "Demo/String") return {Kind::String, 0, "String"};
  if (s == "Demo/Reset") return {Kind::Reset, 0, "Reset"};
  if (s == "Demo/Many") return {Kind::Many, 0, "Many"};
  if (s == "Demo/MonitoredItems") return {Kind::MonitoredItems, 0, "MonitoredItems"};
  if (s == "Demo/User") return {Kind::User, 0, "User"};
  const std::string_view prefix = many_prefix_;
  if (s.starts_with(prefix)) {
    int i = -1;
    const auto digits = s.substr(prefix.size());
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    // Only the plain decimal form names a variable: no sign, no leading zero.
    if (ec == std::errc() && end == digits.data() + digits.size() && i >= 0 && i < variables_ &&
        (digits.size() == 1 || digits[0] != '0') && digits[0] != '-' && digits[0] != '+') {
      return {Kind::ManyVariable, i, {}};
    }
  }
  return {};
}

// Many variables carry no name in their Node, so it is derived from the index: index 42 gives
// "V42".
std::string DemoManager::name_of(const Node& node) {
  if (node.kind == Kind::ManyVariable) return "V" + std::to_string(node.index);
  return node.name;
}

// The steady-clock milliseconds drive the computed values and the wall time stamps them; taking
// one stamp per request gives every item in it the same time.
DemoManager::Stamp DemoManager::stamp() const {
  const auto now = std::chrono::steady_clock::now();
  return {std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count(),
          DateTime::now()};
}

// Counter steps once per 100 ms since the last Reset: 2,350 ms after it reads 23. A Many variable
// is its index plus the push step in push mode, otherwise plus whole seconds elapsed: variable 5
// at 12,400 ms reads 17. Folders, Reset and User have no value here and get BadAttributeIdInvalid.
DataValue DemoManager::value(const Node& node, const Stamp& stamp) const {
  const auto ms = stamp.ms;
  DataValue v;
  switch (node.kind) {
    case Kind::Counter:
      v = DataValue(Variant(static_cast<std::uint32_t>((ms - counter_base_ms_.load()) / 100)));
      break;
    case Kind::Double: {
      std::lock_guard lock(mutex_);
      v = DataValue(Variant(double_value_));
      break;
    }
    case Kind::String: {
      std::lock_guard lock(mutex_);
      v = DataValue(Variant(String(string_value_)));
      break;
    }
    case Kind::ManyVariable:
      v = DataValue(Variant(static_cast<double>(node.index) +
                            static_cast<double>(push_mode_ ? push_step_.load() : ms / 1000)));
      break;
    case Kind::MonitoredItems:
      v = DataValue(Variant(static_cast<std::uint32_t>(monitored_items_.load())));
      break;
    default:
      return DataValue::from_status(status::BadAttributeIdInvalid);
  }
  v.source_timestamp = stamp.at;
  v.server_timestamp = stamp.at;
  return v;
}

// Common attributes are answered for every node; variable-only, object-only and method-only ones
// break out of the switch for other classes and end in BadAttributeIdInvalid.
DataValue DemoManager::attribute(const Node& node, const NodeId& nid, AttributeId attribute,
                                 const Stamp& stamp) const {
  const auto cls = class_of(static_cast<int>(node.kind));
  const bool variable = cls == NodeClass::Variable;
  auto good = [](Variant v) { return DataValue(std::move(v)); };
  switch (attribute) {
    case AttributeId::NodeId:
      return good(Variant(nid));
    case AttributeId::NodeClass:
      return good(Variant(static_cast<std::int32_t>(cls)));
    case AttributeId::BrowseName:
      return good(Variant(QualifiedName(ns_, String(name_of(node)))));
    case AttributeId::DisplayName:
      return good(Variant(LocalizedText(String(name_of(node)))));
    case AttributeId::Description:
      return good(Variant(LocalizedText(String(""))));
    case AttributeId::WriteMask:
    case AttributeId::UserWriteMask:
      return good(Variant(std::uint32_t{0}));
    case AttributeId::EventNotifier:
      if (cls != NodeClass::Object) break;
      return good(Variant(std::uint8_t{0}));
    case AttributeId::Value:
      if (!variable) break;
      return value(node, stamp);
    case AttributeId::DataType:
      if (!variable) break;
      // Counter and MonitoredItems are UInt32, String and User are strings, and every other
      // variable is a double.
      return good(Variant(
          NodeId(0, node.kind == Kind::Counter || node.kind == Kind::MonitoredItems ? ns0::UInt32
                    : node.kind == Kind::String || node.kind == Kind::User          ? ns0::String
                                                                           : ns0::Double)));
    case AttributeId::ValueRank:
      if (!variable) break;
      return good(Variant(std::int32_t{-1}));
    case AttributeId::ArrayDimensions:
      if (!variable) break;
      return good(Variant());
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel: {
      if (!variable) break;
      // Only Double and String, the two kinds write accepts, report 3; all other variables report
      // 1.
      const bool writable = node.kind == Kind::Double || node.kind == Kind::String;
      return good(Variant(static_cast<std::uint8_t>(writable ? 3 : 1)));
    }
    case AttributeId::MinimumSamplingInterval:
      if (!variable) break;
      // Counter advertises 100 ms, the period at which its value changes.
      return good(Variant(node.kind == Kind::Counter ? 100.0 : 0.0));
    case AttributeId::Historizing:
      if (!variable) break;
      return good(Variant(false));
    case AttributeId::Executable:
    case AttributeId::UserExecutable:
      if (cls != NodeClass::Method) break;
      return good(Variant(true));
    default:
      break;
  }
  return DataValue::from_status(status::BadAttributeIdInvalid);
}

// Delegates to the synchronous read_at_once; max age and the timestamps choice are not used there.
asio::awaitable<void> DemoManager::read(const RequestContext& context, double max_age,
                                        TimestampsToReturn timestamps,
                                        std::span<ReadItem* const> items) {
  read_at_once(context, max_age, timestamps, items);
  co_return;
}

// One stamp serves every item. The shared lock on stored values is taken only in stored mode, so
// publish_many cannot rewrite them in the middle of a read.
bool DemoManager::read_at_once(const RequestContext& context, double, TimestampsToReturn,
                               std::span<ReadItem* const> items) {
  const auto now = stamp();
  std::shared_lock stored(stored_mutex_, std::defer_lock);
  if (stored_mode_) stored.lock();
  for (auto* item : items) {
    // Stored hits skip parse; any id missing from the index, and every non-Value attribute, takes
    // the normal path.
    if (stored_mode_ && item->attribute_id == AttributeId::Value) {
      const auto found = stored_index_.find(item->node_id);
      if (found != stored_index_.end()) {
        item->set_ranged_result(stored_[static_cast<std::size_t>(found->second)]);
        continue;
      }
    }
    const auto node = parse(item->node_id);
    if (node.kind == Kind::Unknown) {
      item->set_error(status::BadNodeIdUnknown);
    } else if (node.kind == Kind::User && item->attribute_id == AttributeId::Value) {
      DataValue v(Variant(String(context.user_token_id)));
      v.source_timestamp = now.at;
      v.server_timestamp = now.at;
      item->set_result(std::move(v));
    } else {
      item->set_ranged_result(attribute(node, item->node_id, item->attribute_id, now));
    }
  }
  return true;
}

// Checks run in order: unknown node, then wrong attribute or non-writable kind, then an index
// range, then a missing value, then the variant type. Only a double variant for Double and a
// String variant for String are stored; anything else gets BadTypeMismatch.
asio::awaitable<void> DemoManager::write(const RequestContext&, std::span<WriteItem* const> items) {
  for (auto* item : items) {
    const auto node = parse(item->node_id);
    if (node.kind == Kind::Unknown) {
      item->status = status::BadNodeIdUnknown;
      continue;
    }
    if (item->attribute_id != AttributeId::Value ||
        (node.kind != Kind::Double && node.kind != Kind::String)) {
      item->status = status::BadNotWritable;
      continue;
    }
    if (!item->index_range.empty()) {
      // The demo's writable values are scalars: nothing to write a part of.
      item->status = status::BadWriteNotSupported;
      continue;
    }
    if (!item->value.value) {
      item->status = status::BadTypeMismatch;
      continue;
    }
    std::lock_guard lock(mutex_);
    if (node.kind == Kind::Double) {
      if (const auto* d = item->value.value->get_if<double>()) {
        double_value_ = *d;
        item->status = status::Good;
      } else {
        item->status = status::BadTypeMismatch;
      }
    } else {
      if (const auto* s = item->value.value->get_if<String>()) {
        string_value_ = std::string(s->view());
        item->status = status::Good;
      } else {
        item->status = status::BadTypeMismatch;
      }
    }
    // Under the lock, so that watchers see concurrent writes in the order
    // they took effect.
    if (item->status == status::Good && cache_) {
      // The notification carries the written value with fresh timestamps, one change per
      // successful item.
      DataChange change{DataValue(*item->value.value), item->node_id, AttributeId::Value};
      change.value.source_timestamp = DateTime::now();
      change.value.server_timestamp = change.value.source_timestamp;
      cache_->notify_data_changes({&change, 1});
    }
  }
  co_return;
}

// An object id outside this manager passes the first check and then fails as BadMethodInvalid.
// Reset moves counter_base_ms_ to now, so the counter reads 0 right after it.
asio::awaitable<void> DemoManager::call(const RequestContext&, std::span<CallItem* const> items) {
  for (auto* item : items) {
    // Reset is a method of the Demo folder and of nothing else.
    const auto object = parse(item->object_id);
    if (is_own_node(item->object_id) && object.kind == Kind::Unknown) {
      item->status = status::BadNodeIdUnknown;
      continue;
    }
    if (parse(item->method_id).kind != Kind::Reset || object.kind != Kind::Folder) {
      item->status = status::BadMethodInvalid;
      continue;
    }
    if (!item->input_arguments.empty()) {
      item->status = status::BadTooManyArguments;
      continue;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started_)
                        .count();
    counter_base_ms_ = ms;
    item->status = status::Good;
  }
  co_return;
}

// Each item counts toward its Many variable's slot, and the slot keeps the most recently
// registered notify key.
asio::awaitable<void> DemoManager::create_monitored_items(
    const RequestContext&, std::span<CreateMonitoredItem* const> items) {
  for (auto* item : items) {
    const auto node = parse(item->node_id);
    if (node.kind == Kind::Unknown) {
      item->status = status::BadNodeIdUnknown;
      continue;
    }
    if (node.kind == Kind::ManyVariable && item->attribute_id == AttributeId::Value) {
      // Before the initial value is read: a change that comes after that
      // reading must reach the item.
      std::lock_guard lock(watched_mutex_);
      auto& w = watched_[static_cast<std::size_t>(node.index)];
      w.key = item->notify_key;
      ++w.items;
    }
    DataValue initial;
    {
      // Not between a feed's reading and its handing over: an initial value
      // is never newer than a change that follows it.
      std::lock_guard lock(feed_mutex_);
      initial = attribute(node, item->node_id, item->attribute_id, stamp());
    }
    // A failed initial read leaves the item bad and outside monitored_items_; only items with a
    // good initial value are counted.
    if (initial.status_or_good().is_bad()) {
      item->status = initial.status_or_good();
      continue;
    }
    item->initial_value = std::move(initial);
    item->status = status::Good;
    ++monitored_items_;
  }
  co_return;
}

// When a slot's count reaches zero its key is cleared, so publish_many stops sending that
// variable; the zero check keeps an extra delete from wrapping the count.
asio::awaitable<void> DemoManager::delete_monitored_items(
    const RequestContext&, std::span<MonitoredItemRef* const> items) {
  monitored_items_ -= static_cast<std::int64_t>(items.size());
  std::lock_guard lock(watched_mutex_);
  for (const auto* item : items) {
    const auto node = parse(item->node_id);
    if (node.kind != Kind::ManyVariable || item->attribute_id != AttributeId::Value) continue;
    auto& w = watched_[static_cast<std::size_t>(node.index)];
    if (w.items != 0 && --w.items == 0) w.key = NotifyKey{};
  }
  co_return;
}

// feed_mutex_ is held from the reading of values until they are handed over, including the
// publish_many sweep, so an initial read in create_monitored_items cannot fall between them.
// Counter and item count are sent only when they differ from what was last fed.
void DemoManager::feed() {
  if (!cache_) return;
  std::lock_guard lock(feed_mutex_);
  auto& changes = feed_batch_;  // kept between calls: a batch of 100,000 is no small allocation
  changes.clear();
  const auto counter = value(Node{Kind::Counter, 0, "Counter"}, stamp());
  if (fed_counter_ != counter.value) {
    fed_counter_ = counter.value;
    changes.push_back({counter, id("Demo/Counter"), AttributeId::Value});
  }
  const auto items = monitored_items_.load();
  if (items != fed_items_) {
    fed_items_ = items;
    changes.push_back({value(Node{Kind::MonitoredItems, 0, "MonitoredItems"}, stamp()),
                       id("Demo/MonitoredItems"), AttributeId::Value});
  }
  const auto second =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count();
  if (!changes.empty()) cache_->notify_data_changes(changes);
  changes.clear();
  // Outside push mode the Many variables are published at most once per elapsed whole second.
  if (!push_mode_ && second != fed_second_) {
    fed_second_ = second;
    // One batch of every variable, stamped with one time.
    publish_many(static_cast<double>(second), DateTime::now());
  }
}

// Each call advances push_step_ and publishes the watched variables with it; value() reads the
// same step in push mode, so reads match the last push: after the third push variable 5 reads 8.
void DemoManager::push() {
  if (!cache_ || variables_ == 0) return;
  const auto step = ++push_step_;
  publish_many(static_cast<double>(step), DateTime::now());
}

// Objects get the folder type as type definition, variables the base data variable type, methods
// none.
BrowseReference DemoManager::reference(const NodeId& type, bool forward, const Node& target,
                                       const std::string& target_id) const {
  BrowseReference r;
  r.reference_type = type;
  r.is_forward = forward;
  r.target = ExpandedNodeId(id(target_id));
  r.browse_name = QualifiedName(ns_, String(name_of(target)));
  r.display_name = LocalizedText(String(name_of(target)));
  r.node_class = class_of(static_cast<int>(target.kind));
  if (r.node_class == NodeClass::Object) r.type_definition = ExpandedNodeId(NodeId(0, kFolderType));
  if (r.node_class == NodeClass::Variable)
    r.type_definition = ExpandedNodeId(NodeId(0, kBaseDataVariableType));
  return r;
}

asio::awaitable<void> DemoManager::browse(const RequestContext& context,
                                          std::span<BrowseNode* const> nodes) {
  // The type tree's shared lock is held for the whole call, since offer and admits_reference_type
  // consult it for every reference.
  std::shared_lock lock(context.type_tree().mutex());
  const auto& types = context.type_tree();
  for (auto* node : nodes) {
    // A continuation point that is not a Pending falls through to a fresh browse of the node.
    if (auto input = node->take_input_continuation_point()) {
      if (auto* pending = dynamic_cast<Pending*>(input.get())) {
        auto rest = std::move(pending->rest);
        std::size_t i = 0;
        while (i < rest.size() && !node->full()) node->references().push_back(std::move(rest[i++]));
        if (i < rest.size()) {
          auto next = std::make_unique<Pending>();
          next->rest.assign(std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(i)),
                            std::make_move_iterator(rest.end()));
          node->set_next_continuation_point(std::move(next));
        }
        node->set_status(status::Good);
        continue;
      }
    }
    std::vector<BrowseReference> refs;
    const Node demo{Kind::Folder, 0, "Demo"};
    const bool objects = node->node_id() == NodeId(0, ns0::ObjectsFolder);
    const auto n = parse(node->node_id());
    // The Objects folder gets a forward Organizes to Demo; unknown nodes are skipped without
    // setting any status.
    if (objects) {
      refs.push_back(reference(NodeId(0, kOrganizes), true, demo, "Demo"));
    } else if (n.kind == Kind::Unknown) {
      continue;
    } else {
      node->set_status(status::Good);
      if (n.kind == Kind::Folder) {
        for (const auto& [child, child_id] :
             {std::pair{Node{Kind::Counter, 0, "Counter"}, "Demo/Counter"},
              std::pair{Node{Kind::Double, 0, "Double"}, "Demo/Double"},
              std::pair{Node{Kind::String, 0, "String"}, "Demo/String"},
              std::pair{Node{Kind::Reset, 0, "Reset"}, "Demo/Reset"},
              std::pair{Node{Kind::MonitoredItems, 0, "MonitoredItems"}, "Demo/MonitoredItems"},
              std::pair{Node{Kind::User, 0, "User"}, "Demo/User"}}) {
          refs.push_back(reference(NodeId(0, kHasComponent), true, child, child_id));
        }
        refs.push_back(
            reference(NodeId(0, kOrganizes), true, Node{Kind::Many, 0, "Many"}, "Demo/Many"));
        BrowseReference up;
        up.reference_type = NodeId(0, kOrganizes);
        up.is_forward = false;
        up.target = ExpandedNodeId(NodeId(0, ns0::ObjectsFolder));
        up.browse_name = QualifiedName(0, String("Objects"));
        up.display_name = LocalizedText(String("Objects"));
        up.node_class = NodeClass::Object;
        up.type_definition = ExpandedNodeId(NodeId(0, kFolderType));
        refs.push_back(up);
      } else if (n.kind == Kind::Many) {
        // Lists every variable, so with large counts this is the list that continuation points
        // page through.
        for (int i = 0; i < variables_; ++i) {
          refs.push_back(reference(NodeId(0, kHasComponent), true, Node{Kind::ManyVariable, i, {}},
                                   many_prefix_ + std::to_string(i)));
        }
        refs.push_back(reference(NodeId(0, kOrganizes), false, demo, "Demo"));
      } else if (n.kind == Kind::ManyVariable) {
        refs.push_back(
            reference(NodeId(0, kHasComponent), false, Node{Kind::Many, 0, "Many"}, "Demo/Many"));
      } else {
        refs.push_back(reference(NodeId(0, kHasComponent), false, demo, "Demo"));
      }
      const auto cls = class_of(static_cast<int>(n.kind));
      // The type definition goes out as an external reference outside refs, for non-methods only,
      // and only when the direction is not inverse-only and the node's filter admits
      // HasTypeDefinition.
      if (cls != NodeClass::Method && node->direction() != BrowseDirection::Inverse &&
          node->admits_reference_type(NodeId(0, ns0::HasTypeDefinition), types)) {
        node->add_external_reference(
            NodeId(0, ns0::HasTypeDefinition), true,
            NodeId(0, cls == NodeClass::Object ? kFolderType : kBaseDataVariableType));
      }
    }
    std::unique_ptr<Pending> pending;
    for (auto& r : refs) {
      // Once offer reports Full, every later reference is parked in Pending in its original order
      // for the next call.
      if (node->offer(r, types) == BrowseNode::Offer::Full) {
        if (!pending) pending = std::make_unique<Pending>();
        pending->rest.push_back(std::move(r));
      }
    }
    if (pending) node->set_next_continuation_point(std::move(pending));
  }
  co_return;
}

// Fills in names, class and type definition for ids of this namespace that are not yet described;
// the empty target id is harmless because only the descriptive fields of the built reference are
// used.
asio::awaitable<void> DemoManager::describe_external_nodes(
    const RequestContext&, std::span<ExternalNodeRequest* const> requests) {
  for (auto* r : requests) {
    if (r->described) continue;
    const auto n = parse(r->node_id);
    if (n.kind == Kind::Unknown) continue;
    const auto ref = reference(NodeId(0, kOrganizes), true, n, "");
    r->describe(ref.browse_name, ref.display_name, ref.node_class, ref.type_definition);
  }
  co_return;
}

}  // namespace demo
