#pragma once

// Node ids of the bridge namespace. The namespace has no node table: every
// node id a client sends is parsed into a NodeRef, the kind of node it names
// with the few values that identify it, and every id the bridge hands out is
// built back from a NodeRef. All ids are String node ids in the bridge
// namespace; the bridge's own start with "@", every other text is a DA id as
// the DA server reported it. The one foreign node recognised is the standard
// Objects folder, from which the bridge's root folder hangs.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nodemanager/alias.h"
#include "nodemanager/browse_cache.h"
#include "opcua/node_id.h"
#include "opcua/node_manager.h"

namespace korvo {

inline constexpr std::string_view kRootId = "@root";
inline constexpr std::string_view kDiagId = "@diag";
inline constexpr std::string_view kRebrowseId = "@diag/Rebrowse";
inline constexpr std::string_view kSessionsId = "@sessions";

// The variables of a session folder, in the order the folder lists them.
inline constexpr std::array<std::string_view, 13> kSessionVariables = {"SessionId",
                                                                       "SessionName",
                                                                       "ClientApplicationName",
                                                                       "ClientApplicationUri",
                                                                       "ClientProductUri",
                                                                       "EndpointUrl",
                                                                       "SecurityPolicy",
                                                                       "SecurityMode",
                                                                       "User",
                                                                       "ClientConnectionTime",
                                                                       "LastRequestTime",
                                                                       "CurrentSubscriptions",
                                                                       "CurrentMonitoredItems"};

namespace node_ref {
struct ObjectsFolder {
  friend bool operator==(const ObjectsFolder&, const ObjectsFolder&) = default;
};
struct Root {
  friend bool operator==(const Root&, const Root&) = default;
};
struct DiagFolder {
  friend bool operator==(const DiagFolder&, const DiagFolder&) = default;
};
struct DiagVariable {
  std::string name;  // the text after "@diag/"; may be empty or contain "/"
  friend bool operator==(const DiagVariable&, const DiagVariable&) = default;
};
struct RebrowseMethod {
  friend bool operator==(const RebrowseMethod&, const RebrowseMethod&) = default;
};
struct SessionsFolder {
  friend bool operator==(const SessionsFolder&, const SessionsFolder&) = default;
};
struct SessionFolder {
  std::uint32_t session_id = 0;
  friend bool operator==(const SessionFolder&, const SessionFolder&) = default;
};
struct SessionVariable {
  std::uint32_t session_id = 0;
  std::string field;  // one of kSessionVariables
  friend bool operator==(const SessionVariable&, const SessionVariable&) = default;
};
struct DaBranch {
  std::string item_id;
  friend bool operator==(const DaBranch&, const DaBranch&) = default;
};
struct DaItem {
  std::string item_id;
  friend bool operator==(const DaItem&, const DaItem&) = default;
};
struct AliasFolder {
  std::string node_id;  // "@alias" or "@alias/<folder path>"
  friend bool operator==(const AliasFolder&, const AliasFolder&) = default;
};
struct AliasItem {
  std::string node_id;
  std::string item_id;  // the DA item behind the alias
  std::string alias_name;
  friend bool operator==(const AliasItem&, const AliasItem&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace node_ref

using NodeRef =
    std::variant<node_ref::ObjectsFolder, node_ref::Root, node_ref::DiagFolder,
                 node_ref::DiagVariable, node_ref::RebrowseMethod, node_ref::SessionsFolder,
                 node_ref::SessionFolder, node_ref::SessionVariable, node_ref::DaBranch,
                 node_ref::DaItem, node_ref::AliasFolder, node_ref::AliasItem, node_ref::Unknown>;

// What parsing needs to see: the namespace's index, the alias table and the
// browse cache (whose node map tells DA branches from items).
struct NodeRefScope {
  std::uint16_t namespace_index = 0;
  const AliasTable& aliases;
  const BrowseCache& cache;
};

// Never fails: whatever is not recognised is Unknown. Takes the cache's read
// lock only for a DA id, and only for that lookup.
NodeRef parse_node_id(const NodeRefScope& scope, const opcua::NodeId& id);
// The same for a list of ids (`out` gets one entry per id), taking the
// cache's read lock at most once.
void parse_node_ids(const NodeRefScope& scope, std::span<const opcua::NodeId* const> ids,
                    std::vector<NodeRef>& out);
// The same, moving the text of each DA id into its reference instead of
// copying it: those ids are left null strings. `hashes`, when given, gets
// one entry per id: id_hash of a DA id's text (a DaItem's or DaBranch's),
// 0 for the others.
void parse_node_ids_taking(const NodeRefScope& scope, std::span<opcua::NodeId* const> ids,
                           std::vector<NodeRef>& out, std::vector<std::size_t>* hashes = nullptr);

// A node id of a Read as parsed without copying a DA id's text: for a DA
// item or branch, `da_id` is the text, a view of the Read item's id (valid
// while the Read is served), with its id_hash. Every other id is parsed as
// parse_node_id does, into the list's `others`. A Read of a thousand DA
// items makes a thousand of these: small ones, not a NodeRef each.
struct ReadRef {
  enum class Kind : std::uint8_t { Other, DaItem, DaBranch };
  Kind kind = Kind::Other;
  std::uint32_t other = 0;  // the index in `others` when kind is Other
  std::string_view da_id;
  std::size_t hash = 0;
};
struct ReadRefs {
  std::vector<ReadRef> refs;
  std::vector<NodeRef> others;

  // The full reference of item i.
  NodeRef materialized(std::size_t i) const;
  // The one of an Other, or null.
  const NodeRef* other(std::size_t i) const {
    return refs[i].kind == ReadRef::Kind::Other ? &others[refs[i].other] : nullptr;
  }
};
// One ReadRef per item into `out`, taking the cache's read lock at most
// once.
void parse_read_ids(const NodeRefScope& scope, std::span<opcua::ReadItem* const> items,
                    ReadRefs& out);

// The canonical id text of a kind in the bridge namespace; empty for the
// Objects folder and Unknown.
std::string node_id_text(const NodeRef& ref);
// The canonical node id: ns 0 i=85 for the Objects folder, the null node id
// for Unknown, else the String id in the bridge namespace.
opcua::NodeId node_id_of(const NodeRef& ref, std::uint16_t namespace_index);

std::string diag_variable_id(std::string_view name);
std::string session_folder_id(std::uint32_t session_id);
std::string session_variable_id(std::uint32_t session_id, std::string_view field);

// A session number: an optional "+", then decimal digits (leading zeros
// allowed), at most 4294967295.
std::optional<std::uint32_t> parse_session_number(std::string_view text);

}  // namespace korvo
