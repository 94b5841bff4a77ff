/*
 * Serves the standard namespace-0 address space from the generated static table. The constructor
 * indexes every table row by numeric id into `nodes_` and attaches each reference row to both
 * ends, along with array dimensions and decoded static values; after that the map is only read.
 * Reads, browses, describes and calls all resolve a NodeId through `find`. A read asks the
 * `DynamicValues` callback before using the static value, and calls of the served Server methods
 * go to `ServerMethods`. `start` fills the context's type tree with the table's HasSubtype
 * relations, and `browse` reads that tree under its shared lock.
 */
#include "ns0/ns0_manager.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "ns0/ns0_table.h"
#include "opcua/encoding/services.h"
#include "opcua/ns0_ids.h"
#include "opcua/status_codes.h"

namespace opcua::server {
namespace {

using ns0::kNodeCount;
using ns0::kNodes;
using ns0::kRefCount;
using ns0::kRefs;
using ns0::kValueCount;
using ns0::kValues;
using ns0::NodeRow;
using ns0::ValueRow;

// Reference type ids used when scanning the table. A HasTypeDefinition reference sets a node's
// type_definition; HasSubtype references fill the type tree and give the supertype chain that
// builtin_of walks.
constexpr std::uint32_t kHasTypeDefinition = 40;
constexpr std::uint32_t kHasSubtype = 45;

// Splits at every separator and keeps empty pieces: "1,,2" gives "1", "" and "2", and "a," gives
// "a" and "". Only empty text gives no pieces, so an array row with empty text decodes to an empty
// array rather than to one empty element.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    out.push_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// strtol stops at the first character that is not part of a number, so "" gives 0 and "12x" gives
// 12; the long result is then narrowed to 32 bits.
std::int32_t to_int(std::string_view s) {
  return static_cast<std::int32_t>(std::strtol(std::string(s).c_str(), nullptr, 10));
}

// EnumValueType (OPC UA Part 3, 8.52), kept here for the EnumValues of the
// standard enumerations.
struct EnumValueType {
  std::int64_t value = 0;
  LocalizedText display_name;
  LocalizedText description;
  OPCUA_STRUCT(EnumValueType, value, display_name, description)
};

// Every text from the table is served with an empty locale.
LocalizedText make_text(std::string_view t) {
  return LocalizedText(String(""), String(t));
}

// The static value of a table row.
std::optional<Variant> make_value(const ValueRow& row) {
  const std::string_view text = row.text;
  // Dispatches on the row's kind letter as listed in the table header. An unknown kind, or
  // DateTime text that does not parse, gives nullopt. The node then keeps no static value, and
  // read_attribute falls back to no_value for a Variable.
  switch (row.kind) {
    case 'b':
      // Only the exact text "true" is true; any other text, including "True", is false.
      return Variant(text == "true");
    case 'i':
      return Variant(to_int(text));
    case 'u':
      return Variant(
          static_cast<std::uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 10)));
    case 's':
      return Variant(String(text));
    case 't':
      return Variant(LocalizedText(String(""), String(text)));
    case 'd':
      if (const auto d = DateTime::parse(text)) return Variant(*d);
      return std::nullopt;
    case 'I': {
      std::vector<std::int32_t> values;
      for (auto part : split(text, '\x1e')) values.push_back(to_int(part));
      return Variant::array(std::move(values));
    }
    case 'S': {
      std::vector<String> values;
      for (auto part : split(text, '\x1e')) values.emplace_back(part);
      return Variant::array(std::move(values));
    }
    case 'T': {
      std::vector<LocalizedText> values;
      for (auto part : split(text, '\x1e')) values.emplace_back(String(""), String(part));
      return Variant::array(std::move(values));
    }
    case 'A': {
      std::vector<ExtensionObject> values;
      for (auto element : split(text, '\x1e')) {
        const auto f = split(element, '\x1f');
        // An element without exactly five fields is skipped, and the rest of the array still
        // decodes.
        if (f.size() != 5) continue;
        Argument a;
        a.name = String(f[0]);
        // The data type field is a numeric id in namespace 0.
        a.data_type = NodeId(0, static_cast<std::uint32_t>(to_int(f[1])));
        a.value_rank = to_int(f[2]);
        // An empty dimensions field adds no dimensions, because split returns nothing for empty
        // text.
        for (auto d : split(f[3], ','))
          a.array_dimensions.push_back(static_cast<std::uint32_t>(to_int(d)));
        a.description = make_text(f[4]);
        values.push_back(make_extension_object(std::move(a)));
      }
      return Variant::array(std::move(values));
    }
    case 'E': {
      std::vector<ExtensionObject> values;
      for (auto element : split(text, '\x1e')) {
        const auto f = split(element, '\x1f');
        // Elements need exactly three fields: value, display name and description. Any other count
        // is skipped.
        if (f.size() != 3) continue;
        values.push_back(
            make_extension_object(EnumValueType{to_int(f[0]), make_text(f[1]), make_text(f[2])}));
      }
      return Variant::array(std::move(values));
    }
    default:
      return std::nullopt;
  }
}

// Table browse names are always in namespace 0.
QualifiedName browse_name_of(const NodeRow& row) {
  return QualifiedName(0, String(row.browse_name));
}
LocalizedText display_name_of(const NodeRow& row) {
  // A null display name in the row falls back to the browse name.
  return LocalizedText(String(""), String(row.display_name ? row.display_name : row.browse_name));
}

// A manager's own continuation: the references that did not fit.
struct PendingRefs final : ContinuationPoint {
  // References that offer answered with Full, already fully described. They are handed out in
  // order on the next page without being offered again.
  std::vector<BrowseReference> rest;
};

}  // namespace

// Each reference row is stored twice: forward on its source and inverse on its target. A browse in
// either direction therefore needs only the node's own list. When one end of a row is not in the
// table, the row is kept only on the end that is.
Ns0Manager::Ns0Manager(DynamicValues dynamic, ServerMethods methods)
    : dynamic_(std::move(dynamic)), methods_(std::move(methods)) {
  nodes_.reserve(kNodeCount);
  for (std::size_t i = 0; i < kNodeCount; ++i)
    nodes_.emplace(kNodes[i].id, Node{&kNodes[i], {}, 0, {}});
  for (std::size_t i = 0; i < kRefCount; ++i) {
    const auto& r = kRefs[i];
    auto source = nodes_.find(r.source);
    auto target = nodes_.find(r.target);
    if (source != nodes_.end()) {
      source->second.refs.push_back({r.type, r.target, true});
      // When a node has several HasTypeDefinition rows, the last one wins.
      if (r.type == kHasTypeDefinition) source->second.type_definition = r.target;
    }
    if (target != nodes_.end()) target->second.refs.push_back({r.type, r.source, false});
  }
  for (std::size_t i = 0; i < ns0::kDimensionsCount; ++i) {
    auto it = nodes_.find(ns0::kDimensions[i].node);
    // The dimensions text is kept as a pointer and parsed again on each ArrayDimensions read.
    if (it != nodes_.end()) it->second.array_dimensions = ns0::kDimensions[i].dimensions;
  }
  for (std::size_t i = 0; i < kValueCount; ++i) {
    auto it = nodes_.find(kValues[i].node);
    // Decoded once here. A value row for an id not in the table is ignored, and a later row for
    // the same node replaces an earlier one.
    if (it != nodes_.end()) it->second.value = make_value(kValues[i]);
  }
}

// Static, so the tree can be filled without a manager. A HasSubtype row's source is the supertype
// and its target the subtype, which matches the argument order of add_subtype. Each add_subtype
// call takes the tree's lock.
void Ns0Manager::fill_type_tree(TypeTree& types) {
  for (std::size_t i = 0; i < kRefCount; ++i) {
    if (kRefs[i].type == kHasSubtype)
      types.add_subtype(NodeId(0, kRefs[i].source), NodeId(0, kRefs[i].target));
  }
}

}  // namespace opcua::server

namespace opcua {
void fill_standard_type_tree(TypeTree& types) {
  server::Ns0Manager::fill_type_tree(types);
}
}  // namespace opcua

namespace opcua::server {

// browse passes this tree to every offer, so it should be filled before any browse reaches this
// manager.
void Ns0Manager::start(ServerContext& context) {
  fill_type_tree(context.type_tree);
}

// Only numeric ids in namespace 0 can be found. A string, GUID or opaque id, or an id in any other
// namespace, gives null; callers turn that into BadNodeIdUnknown, BadMethodInvalid or false.
const Ns0Manager::Node* Ns0Manager::find(const NodeId& id) const {
  if (id.namespace_index() != 0 || !id.is_numeric()) return nullptr;
  const auto it = nodes_.find(id.numeric());
  return it == nodes_.end() ? nullptr : &it->second;
}

// For a target outside the table, only the type, direction and id are set. A type definition of 0
// means none was recorded, so that field is left unset.
BrowseReference Ns0Manager::describe_target(const Ref& ref) const {
  BrowseReference r;
  r.reference_type = NodeId(0, ref.type);
  r.is_forward = ref.forward;
  r.target = ExpandedNodeId(NodeId(0, ref.target));
  if (const auto it = nodes_.find(ref.target); it != nodes_.end()) {
    const auto& row = *it->second.row;
    r.browse_name = browse_name_of(row);
    r.display_name = display_name_of(row);
    r.node_class = static_cast<NodeClass>(row.node_class);
    if (it->second.type_definition != 0)
      r.type_definition = ExpandedNodeId(NodeId(0, it->second.type_definition));
  }
  return r;
}

// Returns false for an unknown id and leaves the request untouched, so another manager may still
// describe it.
bool Ns0Manager::describe(ExternalNodeRequest& request) const {
  const auto* node = find(request.node_id);
  if (!node) return false;
  request.describe(
      browse_name_of(*node->row), display_name_of(*node->row),
      static_cast<NodeClass>(node->row->node_class),
      node->type_definition ? ExpandedNodeId(NodeId(0, node->type_definition)) : ExpandedNodeId());
  return true;
}

asio::awaitable<void> Ns0Manager::describe_external_nodes(
    const RequestContext&, std::span<ExternalNodeRequest* const> requests) {
  for (auto* r : requests) {
    // Skips requests an earlier manager already described.
    if (!r->described) describe(*r);
  }
  co_return;
}

// Has two paths. If the input point is this manager's PendingRefs, it pages out the stored
// references until node.full() and passes the remainder on in a new point. For example, 10 stored
// references with room for 4 leaves a point holding 6. Otherwise it offers the node's references
// in table order and collects every one refused as Full.
void Ns0Manager::browse_node(BrowseNode& node, const TypeTree& types) const {
  if (auto input = node.take_input_continuation_point()) {
    // A continuation point of any other type has already been taken, so the node is browsed again
    // from its first reference.
    if (auto* pending = dynamic_cast<PendingRefs*>(input.get())) {
      auto rest = std::move(pending->rest);
      std::size_t i = 0;
      for (; i < rest.size() && !node.full(); ++i) node.references().push_back(std::move(rest[i]));
      if (i < rest.size()) {
        auto next = std::make_unique<PendingRefs>();
        next->rest.assign(std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(i)),
                          std::make_move_iterator(rest.end()));
        node.set_next_continuation_point(std::move(next));
      }
      node.set_status(status::Good);
      return;
    }
  }
  const auto* n = find(node.node_id());
  // For an unknown node the status is left as the caller set it.
  if (!n) return;
  node.set_status(status::Good);
  std::unique_ptr<PendingRefs> pending;
  for (const auto& ref : n->refs) {
    auto r = describe_target(ref);
    // offer is still called for every later reference, and each one answered with Full is kept for
    // the next page in its original order.
    if (node.offer(r, types) == BrowseNode::Offer::Full) {
      if (!pending) pending = std::make_unique<PendingRefs>();
      pending->rest.push_back(std::move(r));
    }
  }
  if (pending) node.set_next_continuation_point(std::move(pending));
}

asio::awaitable<void> Ns0Manager::browse(const RequestContext& context,
                                         std::span<BrowseNode* const> nodes) {
  // The shared lock is held for the whole batch because offer reads the tree without locking it.
  std::shared_lock lock(context.type_tree().mutex());
  for (auto* node : nodes) browse_node(*node, context.type_tree());
  co_return;
}

BuiltinType Ns0Manager::builtin_of(std::uint32_t data_type) const {
  constexpr std::uint32_t kEnumeration = 29;
  // Up the HasSubtype chain to a built-in type: the data types 1 to 25 are
  // the built-in types of the same number (Structure is ExtensionObject,
  // BaseDataType is Variant); enumerations are Int32.
  for (int depth = 0; depth < 32; ++depth) {
    // Walks inverse HasSubtype references up to the first id from 1 to 25, or to Enumeration. For
    // example, a type two steps below one of those ids takes two turns of the loop and returns
    // that id. An unknown type, a type without a supertype, or a chain longer than 32 steps gives
    // Variant.
    if (data_type >= 1 && data_type <= 25) return static_cast<BuiltinType>(data_type);
    if (data_type == kEnumeration) return BuiltinType::Int32;
    const auto it = nodes_.find(data_type);
    if (it == nodes_.end()) break;
    const auto parent =
        std::find_if(it->second.refs.begin(), it->second.refs.end(),
                     [](const Ref& r) { return r.type == kHasSubtype && !r.forward; });
    if (parent == it->second.refs.end()) break;
    data_type = parent->target;
  }
  return BuiltinType::Variant;
}

DataValue Ns0Manager::no_value(const ns0::NodeRow& row) const {
  // A variable the standard gives no value and nothing here fills: an array
  // is empty until there is something to list; a scalar has no value yet.
  constexpr int kScalarOrOneDimension = -3;
  // Value ranks 0 and above, and -3, get an empty array of the data type's built-in type; for
  // example, rank 1 over a String-based type gives an empty String array. Ranks -1 and -2, or a
  // type build_array cannot build, get BadWaitingForInitialData.
  if (row.value_rank >= 0 || row.value_rank == kScalarOrOneDimension) {
    auto empty = Variant::build_array(builtin_of(row.data_type), {});
    if (empty) return DataValue(std::move(*empty));
  }
  return DataValue::from_status(status::BadWaitingForInitialData);
}

bool Ns0Manager::is_executable(std::uint32_t method) {
  // Only these two methods are served; every other method is answered BadNotExecutable.
  return method == ns0::Server_GetMonitoredItems || method == ns0::Server_ResendData;
}

asio::awaitable<void> Ns0Manager::call(const RequestContext& context,
                                       std::span<CallItem* const> items) {
  // The checks run in this order: an unknown object in namespace 0, then a method that is not a
  // Method node, then a method that is not served or has no handler, then an object other than
  // Server. Object ids in other namespaces pass the first check. For example, GetMonitoredItems on
  // any object other than Server ends as BadMethodInvalid.
  for (auto* item : items) {
    const auto* method = find(item->method_id);
    if (item->object_id.namespace_index() == 0 && !find(item->object_id)) {
      item->status = status::BadNodeIdUnknown;
    } else if (!method || static_cast<NodeClass>(method->row->node_class) != NodeClass::Method) {
      item->status = status::BadMethodInvalid;
    } else if (!is_executable(method->row->id) || !methods_) {
      item->status = status::BadNotExecutable;
    } else if (item->object_id != NodeId(0, ns0::Server)) {
      item->status = status::BadMethodInvalid;  // a method of the Server object only
    } else {
      // The handler sets the item's status and outputs.
      methods_(context, *item);
    }
  }
  co_return;
}

asio::awaitable<void> Ns0Manager::read(const RequestContext& context, double max_age,
                                       TimestampsToReturn timestamps,
                                       std::span<ReadItem* const> items) {
  read_at_once(context, max_age, timestamps, items);
  co_return;
}

bool Ns0Manager::read_at_once(const RequestContext& context, double, TimestampsToReturn,
                              std::span<ReadItem* const> items) {
  for (auto* item : items)
    item->set_ranged_result(read_attribute(item->node_id, item->attribute_id, &context));
  // Every attribute comes from memory or from the synchronous dynamic callback, so the read is
  // complete when this returns and the answer is always true.
  return true;
}

DataValue Ns0Manager::read_attribute(const NodeId& id, AttributeId attribute,
                                     const RequestContext* context) const {
  const auto* node = find(id);
  if (!node) return DataValue::from_status(status::BadNodeIdUnknown);
  const auto& row = *node->row;
  const auto cls = static_cast<NodeClass>(row.node_class);
  const bool is_variable = cls == NodeClass::Variable || cls == NodeClass::VariableType;
  const bool is_type = cls == NodeClass::ObjectType || cls == NodeClass::VariableType ||
                       cls == NodeClass::ReferenceType || cls == NodeClass::DataType;
  auto good = [](Variant v) { return DataValue(std::move(v)); };
  // An attribute that does not apply to the node's class breaks out of the switch and ends as
  // BadAttributeIdInvalid.
  switch (attribute) {
    case AttributeId::NodeId:
      return good(Variant(id));
    case AttributeId::NodeClass:
      return good(Variant(static_cast<std::int32_t>(row.node_class)));
    case AttributeId::BrowseName:
      return good(Variant(browse_name_of(row)));
    case AttributeId::DisplayName:
      return good(Variant(display_name_of(row)));
    case AttributeId::Description:
      return good(Variant(row.description ? LocalizedText(String(""), String(row.description))
                                          : LocalizedText()));
    case AttributeId::WriteMask:
    case AttributeId::UserWriteMask:
      // No attribute is reported as writable.
      return good(Variant(std::uint32_t{0}));
    case AttributeId::IsAbstract:
      if (!is_type) break;
      return good(Variant((row.flags & ns0::kIsAbstract) != 0));
    case AttributeId::Symmetric:
      if (cls != NodeClass::ReferenceType) break;
      return good(Variant((row.flags & ns0::kSymmetric) != 0));
    case AttributeId::InverseName:
      if (cls != NodeClass::ReferenceType) break;
      return good(Variant(row.inverse_name ? LocalizedText(String(""), String(row.inverse_name))
                                           : LocalizedText()));
    case AttributeId::EventNotifier:
      if (cls != NodeClass::Object && cls != NodeClass::View) break;
      // The NodeSet has the Server object notify events, but the stack
      // serves none: a client that checks first must not try.
      return good(Variant(std::uint8_t{0}));
    case AttributeId::Value:
      if (!is_variable) break;
      if (dynamic_) {
        // The callback comes first, so live values override the table; nullopt falls through to
        // the static value.
        if (auto live = dynamic_(row.id, context)) return std::move(*live);
      }
      if (node->value) return good(*node->value);
      // A Variable without a value gets no_value; a VariableType without a default value answers
      // Good with an empty Variant.
      if (cls == NodeClass::Variable) return no_value(row);
      return good(Variant());
    case AttributeId::DataType:
      if (!is_variable) break;
      // A data type of 0 means the row has no DataType attribute, but a variable still answers
      // with a type id.
      return good(Variant(NodeId(0, row.data_type ? row.data_type : 24u)));
    case AttributeId::ValueRank:
      if (!is_variable) break;
      return good(Variant(static_cast<std::int32_t>(row.value_rank)));
    case AttributeId::ArrayDimensions:
      if (!is_variable) break;
      // The NodeSet's text is parsed on each read: "3,0" gives [3, 0].
      if (node->array_dimensions) {
        std::vector<std::uint32_t> lengths;
        for (const auto& d : split(node->array_dimensions, ','))
          lengths.push_back(static_cast<std::uint32_t>(to_int(d)));
        return good(Variant::array(std::move(lengths)));
      }
      // Without the NodeSet's, each dimension of an array may have any length.
      if (row.value_rank <= 0) return good(Variant());
      return good(
          Variant::array(std::vector<std::uint32_t>(static_cast<std::size_t>(row.value_rank), 0)));
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel:
      if (cls != NodeClass::Variable) break;
      // Only the CurrentRead bit of the table's access level is kept, so every variable reads as
      // read-only.
      return good(Variant(static_cast<std::uint8_t>(row.access_level & access_level::CurrentRead)));
    case AttributeId::AccessLevelEx:
      if (cls != NodeClass::Variable) break;
      return good(
          Variant(static_cast<std::uint32_t>(row.access_level & access_level::CurrentRead)));
    case AttributeId::MinimumSamplingInterval:
      if (cls != NodeClass::Variable) break;
      return good(Variant(static_cast<double>(row.min_sampling_interval)));
    case AttributeId::Historizing:
      if (cls != NodeClass::Variable) break;
      return good(Variant(false));
    case AttributeId::Executable:
    case AttributeId::UserExecutable:
      // Only the methods whose calls are served say so.
      if (cls != NodeClass::Method) break;
      // True only when a handler was given and the method is one of the two served ones.
      return good(Variant(methods_ && is_executable(row.id)));
    default:
      break;
  }
  return DataValue::from_status(status::BadAttributeIdInvalid);
}

}  // namespace opcua::server
