// Attribute answers of every node the manager answers without the DA worker:
// its own folders, variables and method, DA branches, alias folders, and the
// attributes other than Value of DA items and aliases.

#include <mutex>
#include <shared_mutex>

#include "nodemanager/nodemanager.h"
#include "opcua/ns0_ids.h"

namespace korvo {

namespace {

using opcua::AttributeId;
using opcua::DataValue;
using opcua::Variant;

// Served as the Description of the Rebrowse method node.
constexpr std::string_view kRebrowseDescription =
    "Discard the browse cache and re-read the DA address space";

// Stamps the source and server timestamps with the same time; own_node_attribute takes one
// wall-clock time per call, so every attribute in one answer carries the same timestamps.
DataValue good(Variant value, opcua::DateTime time) {
  DataValue d(std::move(value));
  d.source_timestamp = time;
  d.server_timestamp = time;
  return d;
}

// A status-only answer; no timestamps are set on it here.
DataValue bad(opcua::StatusCode status) {
  return DataValue::from_status(status);
}

// Casts the raw attribute id to the enum so the switches can use named cases; an id with no case
// falls to their default and is answered BadAttributeIdInvalid.
AttributeId attribute(std::uint32_t id) {
  return static_cast<AttributeId>(id);
}

std::uint32_t builtin_id(opcua::BuiltinType type) {
  return static_cast<std::uint32_t>(type);
}

}  // namespace

// The low 12 bits choose the base type and bit 0x2000 marks an array, giving rank 1 for an array
// and -1 for a scalar. For example, 0x2005 has base 5 and the array bit set, so it maps to
// {Double, 1}. A base with no case maps to BaseDataType and keeps the rank.
DaValueType da_value_type(VarType canonical_type) {
  const unsigned base = canonical_type & 0x0FFFu;
  const bool array = (canonical_type & 0x2000u) != 0;
  const std::int32_t rank = array ? 1 : -1;
  switch (base) {
    case 2:
      return {opcua::ns0::Int16, rank};
    case 3:
    case 10:
    case 22:
      return {opcua::ns0::Int32, rank};
    case 4:
      return {opcua::ns0::Float, rank};
    case 5:
    case 6:
    case 14:
      return {opcua::ns0::Double, rank};
    case 7:
      return {opcua::ns0::DateTime, rank};
    case 8:
      return {opcua::ns0::String, rank};
    case 11:
      return {opcua::ns0::Boolean, rank};
    case 16:
      return {opcua::ns0::SByte, rank};
    // Base 17 has no array rank: an array becomes a scalar ByteString, and a scalar becomes Byte.
    case 17:
      // A byte array is a ByteString, a scalar.
      return array ? DaValueType{opcua::ns0::ByteString, -1} : DaValueType{opcua::ns0::Byte, -1};
    case 18:
      return {opcua::ns0::UInt16, rank};
    case 19:
    case 23:
      return {opcua::ns0::UInt32, rank};
    case 20:
      return {opcua::ns0::Int64, rank};
    case 21:
      return {opcua::ns0::UInt64, rank};
    default:
      return {opcua::ns0::BaseDataType, rank};
  }
}

// With no configured rates the answer is 1000 ms. Otherwise only the first configured rate is
// read, not the smallest, and it is raised to at least 1. For example, a first rate of 0 gives
// 1.0.
double minimum_sampling_interval(const DaConfig& da) {
  if (da.sampling_rates_ms.empty()) return 1000.0;
  return static_cast<double>(std::max<std::uint32_t>(da.sampling_rates_ms.front(), 1));
}

// A name held by the browse cache wins. Otherwise the text after the last flat separator is used:
// with separator "." the id "a.b.c" gives "c". An empty separator, or an id that does not contain
// it, gives the whole id.
std::string DaNodeManager::da_display_name(std::string_view item_id) const {
  // The lookup runs inside the cache's read access and copies the name out as a string, so nothing
  // in the returned value refers to the cache's storage.
  auto cached = browse_cache_->read([&](const BrowseCacheContents& cache) {
    const CacheNode* node = cache.find_node(item_id);
    return node == nullptr ? std::optional<std::string>()
                           : std::optional(std::string(node->name()));
  });
  if (cached) return std::move(*cached);
  const std::string& separator = da_.flat_separator;
  if (separator.empty()) return std::string(item_id);
  const auto at = item_id.rfind(separator);
  if (at == std::string_view::npos) return std::string(item_id);
  return std::string(item_id.substr(at + separator.size()));
}

// Answers an Object-class folder node with an empty description, zero write masks and a zero
// EventNotifier. Attributes that do not apply to objects are answered BadAttributeIdInvalid.
DataValue DaNodeManager::folder_attribute(std::uint32_t attribute_id, std::string_view node_id,
                                          std::string_view browse_name,
                                          std::string_view display_name,
                                          opcua::DateTime time) const {
  switch (attribute(attribute_id)) {
    case AttributeId::NodeId:
      // The parameter node_id hides the member function of the same name, so the call has to go
      // through this.
      return good(Variant(this->node_id(node_id)), time);
    case AttributeId::NodeClass:
      return good(Variant(static_cast<std::int32_t>(opcua::NodeClass::Object)), time);
    case AttributeId::BrowseName:
      return good(Variant(opcua::QualifiedName(namespace_index_, opcua::String(browse_name))),
                  time);
    case AttributeId::DisplayName:
      return good(Variant(opcua::LocalizedText(opcua::String(display_name))), time);
    case AttributeId::Description:
      return good(Variant(opcua::LocalizedText(opcua::String(""))), time);
    case AttributeId::WriteMask:
    case AttributeId::UserWriteMask:
      return good(Variant(std::uint32_t{0}), time);
    case AttributeId::EventNotifier:
      return good(Variant(std::uint8_t{0}), time);
    default:
      return bad(opcua::status::BadAttributeIdInvalid);
  }
}

DataValue DaNodeManager::variable_attribute(std::uint32_t attribute_id, std::string_view node_id,
                                            std::string_view name, const ItemAttributes& attributes,
                                            opcua::DateTime time) const {
  // Access level 3 is given only when the item's attributes are known, its rights include
  // kAccessWritable and da_.allow_writes is set; every other case gives 1.
  const auto access = [&]() -> std::uint8_t {
    return attributes.known && (attributes.access_rights & kAccessWritable) != 0 && da_.allow_writes
               ? 3
               : 1;
  };
  // With unknown attributes the type and rank are those of a default-constructed DaValueType.
  const DaValueType type =
      attributes.known ? da_value_type(attributes.canonical_type) : DaValueType{};
  switch (attribute(attribute_id)) {
    case AttributeId::NodeId:
      return good(Variant(this->node_id(node_id)), time);
    case AttributeId::NodeClass:
      return good(Variant(static_cast<std::int32_t>(opcua::NodeClass::Variable)), time);
    case AttributeId::BrowseName:
      return good(Variant(opcua::QualifiedName(namespace_index_, opcua::String(name))), time);
    case AttributeId::DisplayName:
      return good(Variant(opcua::LocalizedText(opcua::String(name))), time);
    case AttributeId::Description:
      return good(Variant(opcua::LocalizedText(opcua::String(""))), time);
    case AttributeId::WriteMask:
    case AttributeId::UserWriteMask:
      return good(Variant(std::uint32_t{0}), time);
    // Answered as an empty Variant with a good status. status_variable_attribute answers Value
    // itself before it falls back to this method.
    case AttributeId::Value:
      return good(Variant(), time);
    case AttributeId::DataType:
      return good(Variant(opcua::NodeId(0, type.data_type)), time);
    case AttributeId::ValueRank:
      return good(Variant(type.value_rank), time);
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel:
      return good(Variant(access()), time);
    case AttributeId::MinimumSamplingInterval:
      return good(Variant(minimum_sampling_interval(da_)), time);
    case AttributeId::Historizing:
      return good(Variant(false), time);
    case AttributeId::AccessLevelEx:
      // The same bits as AccessLevel, widened to the UInt32 that AccessLevelEx carries.
      return good(Variant(static_cast<std::uint32_t>(access())), time);
    default:
      return bad(opcua::status::BadAttributeIdInvalid);
  }
}

// Answers read-only scalar variables whose value and type the caller supplies. A null value gives
// an empty Variant. Every other attribute is answered by variable_attribute with unknown item
// attributes, which gives these nodes the Variable class, names and sampling interval of a DA
// variable.
DataValue DaNodeManager::status_variable_attribute(std::uint32_t attribute_id,
                                                   std::string_view node_id, std::string_view name,
                                                   const opcua::Variant* value,
                                                   std::uint32_t data_type,
                                                   opcua::DateTime time) const {
  switch (attribute(attribute_id)) {
    case AttributeId::Value:
      return good(value != nullptr ? *value : Variant(), time);
    case AttributeId::DataType:
      return good(Variant(opcua::NodeId(0, data_type)), time);
    case AttributeId::ValueRank:
      return good(Variant(std::int32_t{-1}), time);
    case AttributeId::AccessLevel:
    case AttributeId::UserAccessLevel:
      return good(Variant(std::uint8_t{1}), time);
    case AttributeId::AccessLevelEx:
      return good(Variant(std::uint32_t{1}), time);
    default:
      // The rest is as for a DA variable.
      return variable_attribute(attribute_id, node_id, name, ItemAttributes::unknown(), time);
  }
}

// The method has a fixed node id and names, and it is executable for every user.
DataValue DaNodeManager::method_attribute(std::uint32_t attribute_id, opcua::DateTime time) const {
  switch (attribute(attribute_id)) {
    case AttributeId::NodeId:
      return good(Variant(node_id(kRebrowseId)), time);
    case AttributeId::NodeClass:
      return good(Variant(static_cast<std::int32_t>(opcua::NodeClass::Method)), time);
    case AttributeId::BrowseName:
      return good(Variant(opcua::QualifiedName(namespace_index_, "Rebrowse")), time);
    case AttributeId::DisplayName:
      return good(Variant(opcua::LocalizedText("Rebrowse")), time);
    case AttributeId::Description:
      return good(Variant(opcua::LocalizedText(opcua::String(kRebrowseDescription))), time);
    case AttributeId::WriteMask:
    case AttributeId::UserWriteMask:
      return good(Variant(std::uint32_t{0}), time);
    case AttributeId::Executable:
    case AttributeId::UserExecutable:
      return good(Variant(true), time);
    default:
      return bad(opcua::status::BadAttributeIdInvalid);
  }
}

// Gives a diagnostic variable's value together with the builtin type id that becomes its DataType.
// A name that is neither a session counter nor found in the DA status gives nullopt, which the
// caller answers BadNodeIdUnknown.
std::optional<std::pair<Variant, std::uint32_t>> DaNodeManager::diag_value(
    const opcua::RequestContext& context, std::string_view name, bool want_value) {
  const std::uint32_t uint32 = builtin_id(opcua::BuiltinType::UInt32);
  if (name == "UaSessions") {
    return std::pair{Variant(static_cast<std::uint32_t>(session_count())), uint32};
  }
  if (name == "UaMonitoredItems") {
    std::uint32_t sum = 0;
    // Walking every session is done only for a Value read; for any other attribute the sum stays
    // 0, because only the type is needed.
    if (want_value) {
      // The lock of the table is not held while the counts are taken.
      for (const auto id : session_ids()) sum += session_counts(context, id).monitored_items;
    }
    return std::pair{Variant(sum), uint32};
  }
  // Looks the name up in the DA status under the status's read access and moves the entry's value
  // out.
  return status_->read(
      [&](const DaStatus& status) -> std::optional<std::pair<Variant, std::uint32_t>> {
        auto entry = da_status_value(status, name);
        if (!entry) return std::nullopt;
        return std::pair{std::move(entry->value), builtin_id(entry->type)};
      });
}

// A session that is no longer recorded gives BadNodeIdUnknown. Details that are missing are read
// from a default SessionDetails. Each field defaults to the String type unless a branch below
// picks another type.
DataValue DaNodeManager::session_variable_attribute(const opcua::RequestContext& context,
                                                    std::uint32_t attribute_id,
                                                    const node_ref::SessionVariable& ref,
                                                    opcua::DateTime time) {
  const auto record = session_record(ref.session_id);
  if (!record) return bad(opcua::status::BadNodeIdUnknown);
  const SessionDetails details = record->details.value_or(SessionDetails{});
  const std::string_view f = ref.field;
  const auto string_type = builtin_id(opcua::BuiltinType::String);
  const auto uint32_type = builtin_id(opcua::BuiltinType::UInt32);
  const auto time_type = builtin_id(opcua::BuiltinType::DateTime);
  Variant value;
  std::uint32_t type = string_type;
  if (f == "SessionId") {
    value = Variant(ref.session_id);
    type = uint32_type;
  } else if (f == "SessionName") {
    value = Variant(details.session_name);
  } else if (f == "ClientApplicationName") {
    value = Variant(details.client_application_name);
  } else if (f == "ClientApplicationUri") {
    value = Variant(details.client_application_uri);
  } else if (f == "ClientProductUri") {
    value = Variant(details.client_product_uri);
  } else if (f == "EndpointUrl") {
    value = Variant(details.endpoint_url);
  } else if (f == "SecurityPolicy") {
    value = Variant(details.security_policy);
  } else if (f == "SecurityMode") {
    value = Variant(details.security_mode);
  } else if (f == "User") {
    value = Variant(record->user);
  } else if (f == "ClientConnectionTime") {
    value = Variant(record->connected_at);
    type = time_type;
  } else if (f == "LastRequestTime") {
    value = Variant(record->last_request_at);
    type = time_type;
  } else if (f == "CurrentSubscriptions" || f == "CurrentMonitoredItems") {
    type = uint32_type;
    // The per-session counts are taken only when the Value is read; other attributes need only the
    // UInt32 type.
    if (attribute_id == static_cast<std::uint32_t>(AttributeId::Value)) {
      const auto counts = session_counts(context, ref.session_id);
      value = Variant(f == "CurrentSubscriptions" ? counts.subscriptions : counts.monitored_items);
    }
  } else {
    return bad(opcua::status::BadNodeIdUnknown);
  }
  // The node id is rebuilt from the session id and the field name, so the NodeId attribute matches
  // the reference that was read.
  return status_variable_attribute(attribute_id, session_variable_id(ref.session_id, f), f, &value,
                                   type, time);
}

// Takes one wall-clock time for the answer and dispatches on the kind of NodeRef, one visitor
// overload per kind. Folders go to folder_attribute, status-like variables to
// status_variable_attribute, and DA items and aliases to variable_attribute with the attributes
// the caller passes in.
DataValue DaNodeManager::own_node_attribute(const opcua::RequestContext& context,
                                            const NodeRef& ref, std::uint32_t attribute_id,
                                            const ItemAttributes& attributes) {
  using namespace node_ref;
  const opcua::DateTime now = clock_.wall_now();
  const bool want_value = attribute_id == static_cast<std::uint32_t>(AttributeId::Value);
  struct Visit {
    DaNodeManager& m;
    const opcua::RequestContext& context;
    std::uint32_t id;
    const ItemAttributes& attributes;
    opcua::DateTime now;
    bool want_value;

    // The Objects folder is not answered by this manager, so it reads as an unknown node here, as
    // does a reference that matched nothing.
    DataValue operator()(const ObjectsFolder&) const {
      return bad(opcua::status::BadNodeIdUnknown);
    }
    DataValue operator()(const Unknown&) const { return bad(opcua::status::BadNodeIdUnknown); }
    DataValue operator()(const Root&) const {
      return m.folder_attribute(id, kRootId, m.root_name_, m.root_name_, now);
    }
    DataValue operator()(const DiagFolder&) const {
      return m.folder_attribute(id, kDiagId, "_korvo", "_korvo", now);
    }
    DataValue operator()(const SessionsFolder&) const {
      return m.folder_attribute(id, kSessionsId, "Sessions", "Sessions", now);
    }
    // A session that ended between parsing and answering has no names, so it reads as an unknown
    // node.
    DataValue operator()(const SessionFolder& r) const {
      const auto names = m.session_names(r.session_id);
      if (!names) return bad(opcua::status::BadNodeIdUnknown);
      return m.folder_attribute(id, session_folder_id(r.session_id), names->browse_name,
                                names->display_name, now);
    }
    // The branch takes the cache node's name, or the whole item id when the cache does not hold
    // it. Unlike da_display_name, this path does not split the id at the separator.
    DataValue operator()(const DaBranch& r) const {
      auto name = m.browse_cache_->read([&](const BrowseCacheContents& cache) {
        const CacheNode* node = cache.find_node(r.item_id);
        return node == nullptr ? r.item_id : std::string(node->name());
      });
      return m.folder_attribute(id, r.item_id, name, name, now);
    }
    // The alias root takes the configured root name. A folder that the alias table does not name
    // is still answered, with an empty name.
    DataValue operator()(const node_ref::AliasFolder& r) const {
      std::string name;
      if (r.node_id == kAliasRootId) {
        name = m.aliases_->root_name;
      } else if (const auto* found = alias_folder_name(*m.aliases_, r.node_id)) {
        name = *found;
      }
      return m.folder_attribute(id, r.node_id, name, name, now);
    }
    DataValue operator()(const DiagVariable& r) const {
      auto value = m.diag_value(context, r.name, want_value);
      if (!value) return bad(opcua::status::BadNodeIdUnknown);
      return m.status_variable_attribute(id, diag_variable_id(r.name), r.name, &value->first,
                                         value->second, now);
    }
    DataValue operator()(const RebrowseMethod&) const { return m.method_attribute(id, now); }
    DataValue operator()(const SessionVariable& r) const {
      return m.session_variable_attribute(context, id, r, now);
    }
    // A DA item is named by da_display_name. An alias is named by its alias name under its own
    // node id.
    DataValue operator()(const DaItem& r) const {
      return m.variable_attribute(id, r.item_id, m.da_display_name(r.item_id), attributes, now);
    }
    DataValue operator()(const node_ref::AliasItem& r) const {
      return m.variable_attribute(id, r.node_id, r.alias_name, attributes, now);
    }
  };
  return std::visit(Visit{*this, context, attribute_id, attributes, now, want_value}, ref);
}

}  // namespace korvo
