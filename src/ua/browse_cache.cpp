/*
 * Caches what browsing a DA namespace found: nodes by item id with name, parent, shared path chain
 * and attributes; one listing per browsed branch with its names packed into a single string; and a
 * hash index of the ids known as branches. update_browse_cache is the writer: it interns the
 * browsed branch id, reuses or builds its path chain, upserts each child and stores a fresh
 * listing stamped with the time. node_info, listing and is_branch read by id. Listings, the index
 * and parent links hold pointers to the id strings kept as keys rather than copies.
 */
#include "ua/browse_cache.h"

#include <algorithm>
#include <utility>

namespace korvo {

DaBrowseResult BranchListing::to_result() const {
  DaBrowseResult out;
  out.branches.reserve(branch_count());
  out.leaves.reserve(leaf_count());
  // Slots hold the branches first and branches_ counts them, so the index alone decides the
  // vector.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Entry e = entry(i);
    (i < branches_ ? out.branches : out.leaves)
        .push_back({std::string(e.name), std::string(e.item_id)});
  }
  return out;
}

std::vector<std::string> CacheNode::path() const {
  std::vector<std::string> out;
  // Walks from the node's own link up to the root, then reverses: links C, B, A give [A, B, C]; a
  // null chain gives an empty path.
  for (const PathLink* link = path_; link != nullptr; link = link->up) out.push_back(link->name);
  std::reverse(out.begin(), out.end());
  return out;
}

const CacheNode* BrowseCacheContents::find_node(std::string_view id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// The slot comes from the hash's low bits, the fingerprint from its high
// ones, so that ids sharing a run of slots seldom share a fingerprint.
std::uint32_t BranchIndex::fingerprint(std::size_t hash) {
  // Zero marks an empty slot, so a fingerprint of 0 is turned into 1.
  const auto f = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
  return f == 0 ? 1 : f;
}

void BranchIndex::place(std::uint32_t key, std::size_t hash) {
  const std::size_t mask = slots_.size() - 1;
  // Linear probing. The slot count is a power of two (at least 1024, then doubled), so the mask
  // wraps the index, and a load of at most half leaves a free slot for the probe to reach.
  std::size_t i = hash & mask;
  while (slots_[i].fingerprint != 0) i = (i + 1) & mask;
  slots_[i] = Slot{fingerprint(hash), key};
}

void BranchIndex::insert(const std::string& key, std::size_t hash) {
  if (contains(key, hash)) return;
  // Grows before passing half full: with 512 keys in 1024 slots, (512 + 1) * 2 = 1026 > 1024, so
  // the table becomes 2048 slots and every key is placed again. An empty index gets 1024 slots on
  // its first insert.
  if ((keys_.size() + 1) * 2 > slots_.size()) {
    slots_.assign(std::max<std::size_t>(slots_.size() * 2, 1024), Slot{0, 0});
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      // Hashes are recomputed from the stored key strings because slots keep only the fingerprint.
      place(static_cast<std::uint32_t>(k), BranchIndex::hash(*keys_[k]));
    }
  }
  // The slot stores the key's position in keys_, which contains resolves back to the string.
  place(static_cast<std::uint32_t>(keys_.size()), hash);
  keys_.push_back(&key);
}

bool BranchIndex::contains(std::string_view id, std::size_t hash) const {
  if (slots_.empty()) return false;
  const std::uint32_t f = fingerprint(hash);
  const std::size_t mask = slots_.size() - 1;
  // Probes until an empty slot; the full string is compared only when the fingerprint matches.
  for (std::size_t i = hash & mask; slots_[i].fingerprint != 0; i = (i + 1) & mask) {
    if (slots_[i].fingerprint == f && *keys_[slots_[i].key] == id) return true;
  }
  return false;
}

bool BrowseCacheContents::is_branch(std::string_view id) const {
  return branch_index_.contains(id, BranchIndex::hash(id));
}

std::optional<DaNodeInfo> BrowseCacheContents::node_info(std::string_view id) const {
  const CacheNode* node = find_node(id);
  // An unknown id gives nothing.
  if (node == nullptr) return std::nullopt;
  return DaNodeInfo{node->name(), node->parent(), node->path(), node->attributes(),
                    node->is_leaf()};
}

bool BrowseCacheContents::set_attributes(std::string_view id, const ItemAttributes& attributes) {
  const auto it = nodes_.find(id);
  // Unknown ids are refused; a known node also records that it now has attributes.
  if (it == nodes_.end()) return false;
  it->second.attributes_ = attributes;
  it->second.has_attributes_ = true;
  return true;
}

const std::string* BrowseCacheContents::find_key(std::string_view branch_id) const {
  // The empty id is the root, kept as root_id_; other branch ids resolve to the node's key or to
  // an id interned earlier. The pointer returned is the key listings_ is looked up by.
  if (branch_id.empty()) return &root_id_;
  if (const auto it = nodes_.find(branch_id); it != nodes_.end()) return &it->first;
  if (const auto it = other_ids_.find(branch_id); it != other_ids_.end()) return &*it;
  return nullptr;
}

const std::string* BrowseCacheContents::intern(std::string_view branch_id) {
  if (const std::string* key = find_key(branch_id)) return key;
  // A branch id not known as a node (for example one browsed before it appeared in any listing) is
  // stored in other_ids_ so it has a lasting address.
  return &*other_ids_.emplace(branch_id).first;
}

std::optional<CachedListing> BrowseCacheContents::listing(std::string_view branch_id) const {
  // listings_ is keyed by the interned pointer, so an id never interned has no listing.
  const std::string* key = find_key(branch_id);
  if (key == nullptr) return std::nullopt;
  const auto it = listings_.find(key);
  if (it == listings_.end()) return std::nullopt;
  return it->second;
}

const CacheNode::PathLink* BrowseCacheContents::new_link(const CacheNode::PathLink* up,
                                                         std::string_view name) {
  return &links_.emplace_back(CacheNode::PathLink{up, std::string(name)});
}

// The link chain of `path`: the branch's own when it spells the same names
// (the usual case), else a new chain.
const CacheNode::PathLink* BrowseCacheContents::link_for(const CacheNode* branch,
                                                         std::span<const std::string> path) {
  // Compares the branch's chain from its tail with the path from its end. Chain A to B with path
  // [A, B] matches B, then A, ending with no link and no names left, so it is reused; with path
  // [X, B], A differs from X and a new chain is built.
  if (path.empty()) return nullptr;
  if (branch != nullptr) {
    const CacheNode::PathLink* link = branch->path_;
    std::size_t i = path.size();
    while (link != nullptr && i > 0 && link->name == path[i - 1]) {
      link = link->up;
      --i;
    }
    if (link == nullptr && i == 0) return branch->path_;
  }
  const CacheNode::PathLink* link = nullptr;
  // A new chain is built from the root down, one link per name.
  for (const auto& name : path) link = new_link(link, name);
  return link;
}

void update_browse_cache(BrowseCacheContents& cache, std::string_view branch_id,
                         std::span<const std::string> path, const DaBrowseResult& result,
                         Instant now) {
  const std::string* parent = cache.intern(branch_id);
  // The root (empty id) has no node, so a chain is built from the path alone.
  const CacheNode::PathLink* base =
      cache.link_for(branch_id.empty() ? nullptr : cache.find_node(branch_id), path);

  // A fresh listing replaces the old one; a reader still holding the old shared pointer keeps that
  // one.
  auto listing = std::make_shared<BranchListing>();
  listing->slots_.reserve(result.branches.size() + result.leaves.size());
  std::size_t names = 0;
  for (const auto& e : result.branches) names += e.name.size();
  for (const auto& e : result.leaves) names += e.name.size();
  // The total name length is reserved so the appends below never reallocate.
  listing->names_.reserve(names);
  // Each slot keeps a pointer to the node's key and the offset and length of its name within
  // names_.
  const auto add_slot = [&](const std::string& key, std::string_view name) {
    listing->slots_.push_back({&key, static_cast<std::uint32_t>(listing->names_.size()),
                               static_cast<std::uint32_t>(name.size())});
    listing->names_.append(name);
  };

  for (const auto& entry : result.branches) {
    const auto [it, inserted] = cache.nodes_.try_emplace(entry.item_id);
    auto& [key, node] = *it;
    // A new id, or a former leaf now seen as a branch, enters the index; insert also ignores ids
    // already there.
    if (inserted || node.is_leaf_) cache.branch_index_.insert(key, BranchIndex::hash(key));
    node.is_leaf_ = false;
    if (node.name_ != entry.name) node.name_ = entry.name;
    node.parent_ = parent;
    // The link is reused when its parent link and name still match, so browsing an unchanged
    // branch again does not add links.
    if (node.path_ == nullptr || node.path_->up != base || node.path_->name != entry.name) {
      node.path_ = cache.new_link(base, entry.name);
    }
    add_slot(key, entry.name);
  }
  listing->branches_ = result.branches.size();
  for (const auto& entry : result.leaves) {
    auto [it, inserted] = cache.nodes_.try_emplace(entry.item_id);
    auto& node = it->second;
    // is_leaf_ is set only on a new node, so an id already known as a branch keeps that role;
    // leaves get no path link here.
    if (inserted) node.is_leaf_ = true;
    if (node.name_ != entry.name) node.name_ = entry.name;
    node.parent_ = parent;
    add_slot(it->first, entry.name);
  }
  // Replaces any earlier listing of this branch and stamps it with `now`.
  cache.listings_[parent] = CachedListing{std::move(listing), now};
}

}  // namespace korvo
