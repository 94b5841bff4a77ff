/*
 * Keeps the table of namespace URIs and the tree of HasSubtype relations. Each guards its data
 * with its own shared mutex: changes take it exclusively, lookups take it shared, and the *_locked
 * forms expect the caller to hold it already. The table starts with the standard namespace at
 * index 0.
 */
#include "opcua/address_space.h"

#include <mutex>

namespace opcua {

NamespaceTable::NamespaceTable() {
  uris_.emplace_back("http://opcfoundation.org/UA/");
}

std::uint16_t NamespaceTable::add(std::string_view uri) {
  std::unique_lock lock(mutex_);
  return add_locked(uri);
}

std::optional<std::uint16_t> NamespaceTable::index_of(std::string_view uri) const {
  std::shared_lock lock(mutex_);
  return index_of_locked(uri);
}

std::vector<std::string> NamespaceTable::uris() const {
  std::shared_lock lock(mutex_);
  return uris_;
}

std::uint16_t NamespaceTable::add_locked(std::string_view uri) {
  // Adding a URI already present returns its index and does not grow the table.
  if (const auto found = index_of_locked(uri)) return *found;
  uris_.emplace_back(uri);
  return static_cast<std::uint16_t>(uris_.size() - 1);
}

std::optional<std::uint16_t> NamespaceTable::index_of_locked(std::string_view uri) const {
  for (std::size_t i = 0; i < uris_.size(); ++i) {
    if (uris_[i] == uri) return static_cast<std::uint16_t>(i);
  }
  return std::nullopt;
}

void TypeTree::add_subtype(const NodeId& supertype, const NodeId& subtype) {
  std::unique_lock lock(mutex_);
  // Each subtype records one supertype; adding the same subtype again replaces it.
  parent_[subtype] = supertype;
}

bool TypeTree::is_subtype_locked(const NodeId& type, const NodeId& base,
                                 bool include_subtypes) const {
  // Equal types match even when include_subtypes is false or no relation is recorded.
  if (type == base) return true;
  if (!include_subtypes) return false;
  // Walk up; the depth of the standard hierarchies is small. The bound guards
  // against a cycle that a faulty manager might have recorded.
  const NodeId* current = &type;
  for (int depth = 0; depth < 64; ++depth) {
    const auto it = parent_.find(*current);
    if (it == parent_.end()) return false;
    if (it->second == base) return true;
    current = &it->second;
  }
  return false;
}

bool TypeTree::is_subtype(const NodeId& type, const NodeId& base, bool include_subtypes) const {
  std::shared_lock lock(mutex_);
  return is_subtype_locked(type, base, include_subtypes);
}

// The caller must hold the mutex; this returns the direct supertype only.
std::optional<NodeId> TypeTree::supertype_locked(const NodeId& type) const {
  const auto it = parent_.find(type);
  if (it == parent_.end()) return std::nullopt;
  return it->second;
}

}  // namespace opcua
