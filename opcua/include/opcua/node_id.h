#pragma once

// NodeId and ExpandedNodeId (Part 3, 8.2; Part 6, 5.2.2.9-10).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "opcua/guid.h"
#include "opcua/ua_string.h"

namespace opcua {

enum class IdType : std::uint8_t { Numeric = 0, String = 1, Guid = 2, Opaque = 3 };

class NodeId {
 public:
  NodeId() = default;  // ns=0;i=0, the null node id
  NodeId(std::uint16_t ns, std::uint32_t id) : ns_(ns), id_(id) {}
  // So that NodeId(0, 85) is numeric (a literal 0 would otherwise also match
  // the const char* form).
  NodeId(std::uint16_t ns, int id) : ns_(ns), id_(static_cast<std::uint32_t>(id)) {}
  NodeId(std::uint16_t ns, String id) : ns_(ns), id_(std::move(id)) {}
  NodeId(std::uint16_t ns, const char* id) : ns_(ns), id_(String(id)) {}
  NodeId(std::uint16_t ns, std::string id) : ns_(ns), id_(String(std::move(id))) {}
  NodeId(std::uint16_t ns, std::string_view id) : ns_(ns), id_(String(id)) {}
  NodeId(std::uint16_t ns, Guid id) : ns_(ns), id_(id) {}
  NodeId(std::uint16_t ns, ByteString id) : ns_(ns), id_(std::move(id)) {}

  std::uint16_t namespace_index() const { return ns_; }
  IdType id_type() const { return static_cast<IdType>(id_.index()); }

  // Each accessor is only valid for its id type.
  std::uint32_t numeric() const { return std::get<0>(id_); }
  const String& string() const { return std::get<1>(id_); }
  const Guid& guid() const { return std::get<2>(id_); }
  const ByteString& opaque() const { return std::get<3>(id_); }
  // Gives a string id's text away (no copy), leaving a null string id.
  std::string release_string() { return std::get<1>(id_).release(); }
  // Becomes the null string id of namespace `ns`, built in place: a
  // decoder that keeps the texts elsewhere sets a thousand of these a Read.
  void assign_null_string(std::uint16_t ns) {
    ns_ = ns;
    id_.emplace<String>();
  }

  bool is_numeric() const { return id_.index() == 0; }
  bool is_string() const { return id_.index() == 1; }
  // Whether this is numeric id `id` in namespace 0.
  bool is_ns0(std::uint32_t id) const { return ns_ == 0 && is_numeric() && numeric() == id; }

  // The null node id (Part 3, 8.2.4): namespace 0 and a null identifier
  // (0, a null or empty string, the null GUID, a null or empty opaque).
  bool is_null() const;

  // The standard text form: "i=85", "ns=2;s=Demo/Counter", "ns=1;g=...",
  // "ns=1;b=<base64>".
  std::string to_string() const;
  // Parses the text form above; nullopt when malformed.
  static std::optional<NodeId> parse(std::string_view text);

  friend bool operator==(const NodeId&, const NodeId&) = default;

  std::size_t hash() const;

 private:
  std::uint16_t ns_ = 0;
  std::variant<std::uint32_t, String, Guid, ByteString> id_{std::uint32_t{0}};
};

class ExpandedNodeId {
 public:
  ExpandedNodeId() = default;
  ExpandedNodeId(NodeId id) : node_id_(std::move(id)) {}
  ExpandedNodeId(NodeId id, String namespace_uri, std::uint32_t server_index = 0)
      : node_id_(std::move(id)),
        namespace_uri_(std::move(namespace_uri)),
        server_index_(server_index) {}

  const NodeId& node_id() const { return node_id_; }
  // Null unless the node is named by namespace URI rather than index.
  const String& namespace_uri() const { return namespace_uri_; }
  std::uint32_t server_index() const { return server_index_; }
  // A node of this server named by namespace index.
  bool is_local() const { return server_index_ == 0 && namespace_uri_.empty(); }
  bool is_null() const {
    return node_id_.is_null() && namespace_uri_.empty() && server_index_ == 0;
  }

  // "svr=1;nsu=urn:x;s=..." with the optional parts left out when unset.
  std::string to_string() const;

  friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;

 private:
  NodeId node_id_;
  String namespace_uri_;
  std::uint32_t server_index_ = 0;
};

}  // namespace opcua

template <>
struct std::hash<opcua::NodeId> {
  std::size_t operator()(const opcua::NodeId& id) const noexcept { return id.hash(); }
};

template <>
struct std::hash<opcua::ExpandedNodeId> {
  std::size_t operator()(const opcua::ExpandedNodeId& id) const noexcept {
    return id.node_id().hash() ^ (std::hash<opcua::String>()(id.namespace_uri()) << 1) ^
           id.server_index();
  }
};
