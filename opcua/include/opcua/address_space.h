#pragma once

// Shared records of the server's address space that node managers see: the
// namespace table and the type tree, each behind its own read-write lock.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "opcua/node_id.h"

namespace opcua {

// The server's namespace URIs; index 0 is the standard namespace, index 1 the
// server's own URI. Indexes never change once given.
class NamespaceTable {
 public:
  NamespaceTable();

  // Registers `uri` (or finds it) and returns its index.
  std::uint16_t add(std::string_view uri);
  std::optional<std::uint16_t> index_of(std::string_view uri) const;
  std::vector<std::string> uris() const;

  // For callers that group several operations under one lock.
  std::shared_mutex& mutex() const { return mutex_; }
  // Unlocked forms; the caller holds `mutex()`.
  std::uint16_t add_locked(std::string_view uri);
  std::optional<std::uint16_t> index_of_locked(std::string_view uri) const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> uris_;
};

// The subtype relations of the address space's types (reference types, data
// types, object and variable types). Node managers take the read lock while
// they test reference types; the stack fills it at start-up.
class TypeTree {
 public:
  // Records that `subtype` is a direct subtype of `supertype`.
  void add_subtype(const NodeId& supertype, const NodeId& subtype);
  // Whether `type` is `base` or (with `include_subtypes`) one of its subtypes.
  // The caller holds the read lock.
  bool is_subtype_locked(const NodeId& type, const NodeId& base,
                         bool include_subtypes = true) const;
  // The same, taking the read lock itself.
  bool is_subtype(const NodeId& type, const NodeId& base, bool include_subtypes = true) const;
  std::optional<NodeId> supertype_locked(const NodeId& type) const;

  std::shared_mutex& mutex() const { return mutex_; }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<NodeId, NodeId> parent_;
};

// Fills `types` with the standard namespace's subtype relations (reference
// types, data types, object and variable types), as the server does at
// start; for code that tests browse filters without a server.
void fill_standard_type_tree(TypeTree& types);

}  // namespace opcua
