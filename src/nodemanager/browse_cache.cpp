/*
 * Keeps what DA browses have returned. nodes_ maps each item id to a CacheNode (name, parent key,
 * path link, attributes, leaf flag), listings_ maps a branch's key pointer to its latest listing
 * and browse time, other_ids_ interns branch ids that are not in nodes_, and branch_index_ is an
 * open-addressing set of the ids seen as branches. Ids, names and path links are held in
 * CacheMemory, and listings are allocated there too. CacheWriter::store fills all of these from
 * one browse result; the find, listing and info functions only read.
 */
#include "nodemanager/browse_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "opcua/prefetch.h"

namespace korvo {

// Pool calls are serialised by mutex_, since a listing goes back to the pool whenever its last
// shared reference drops, which can happen alongside a store.
void* CacheMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  std::lock_guard lock(mutex_);
  return pool_.allocate(bytes, alignment);
}

void CacheMemory::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  std::lock_guard lock(mutex_);
  pool_.deallocate(p, bytes, alignment);
}

namespace {

// Allocates a shared listing (with its count) in the cache's memory and
// keeps that memory alive as long as the listing lives.
template <class T>
struct ListingAllocator {
  using value_type = T;
  // Shared so that the memory outlives every listing allocated from it.
  std::shared_ptr<CacheMemory> memory;

  explicit ListingAllocator(std::shared_ptr<CacheMemory> m) : memory(std::move(m)) {}
  // allocate_shared rebinds the allocator to its control-block type through this.
  template <class U>
  ListingAllocator(const ListingAllocator<U>& other) : memory(other.memory) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(memory->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) { memory->deallocate(p, n * sizeof(T), alignof(T)); }
  // Equal when they share one memory, so either can free the other's blocks.
  template <class U>
  bool operator==(const ListingAllocator<U>& other) const {
    return memory == other.memory;
  }
};

}  // namespace

// The first branches_ slots are branches and the rest leaves; names and ids are copied into plain
// strings.
DaBrowseResult BranchListing::to_result() const {
  DaBrowseResult out;
  out.branches.reserve(branch_count());
  out.leaves.reserve(leaf_count());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Entry e = entry(i);
    (i < branches_ ? out.branches : out.leaves)
        .push_back({std::string(e.name), std::string(e.item_id)});
  }
  return out;
}

namespace detail {

// Everything that writes the maps and the listings' insides.
struct CacheWriter {
  // Counts the chain, then fills it from the back: links c, b, a (a at the top) give {a, b, c}.
  static std::vector<std::string> path_of(const CacheNode::PathLink* last) {
    std::size_t depth = 0;
    for (const auto* link = last; link != nullptr; link = link->up) ++depth;
    std::vector<std::string> out(depth);
    for (const auto* link = last; link != nullptr; link = link->up) out[--depth].assign(link->name);
    return out;
  }
  static std::shared_ptr<const BranchListing> store(BrowseCacheContents& cache,
                                                    const CacheText* parent,
                                                    const CacheNode::PathLink* base,
                                                    DaBrowseResult& result, Instant now);
  // The id is interned as the listing's key; an empty id is the root, whose children get no base
  // link.
  static std::shared_ptr<const BranchListing> store(BrowseCacheContents& cache,
                                                    std::string_view branch_id,
                                                    std::span<const std::string> path,
                                                    DaBrowseResult& result, Instant now) {
    const CacheText* parent = cache.intern(branch_id);
    const CacheNode::PathLink* base =
        cache.link_for(branch_id.empty() ? nullptr : cache.find_node(branch_id), path);
    return store(cache, parent, base, result, now);
  }
  // A null key_ means the branch was unknown at lookup, so its id is interned now.
  static std::shared_ptr<const BranchListing> store(BrowseCacheContents& cache,
                                                    const BranchRef& branch,
                                                    std::string_view branch_id,
                                                    DaBrowseResult& result, Instant now) {
    // The path asked with is the branch's link chain as it was found: the
    // chains never change, so it is the base of the new branches as is.
    const CacheText* parent = branch.key_ != nullptr ? branch.key_ : cache.intern(branch_id);
    return store(cache, parent, branch.path_, result, now);
  }
};

}  // namespace detail

std::vector<std::string> CacheNode::path() const {
  return detail::CacheWriter::path_of(path_);
}

std::vector<std::string> BranchRef::path() const {
  return detail::CacheWriter::path_of(path_);
}

const CacheNode* BrowseCacheContents::find_node(std::string_view id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Linear probing, needing a power-of-two size (1024 doubling) and a free slot, which the 3/4 load
// limit in insert guarantees.
void BranchIndex::place(std::string_view key, std::size_t hash) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].data != nullptr) i = (i + 1) & mask;
  slots_[i] = Slot{key.data(), static_cast<std::uint32_t>(key.size()), fingerprint(hash)};
  filter_[filter_word(hash)] |= filter_bits(hash);
}

// Ids already present are ignored.
void BranchIndex::insert(std::string_view key, std::size_t hash) {
  if (contains(key, hash)) return;
  // Grows before load passes 3/4: 1024 slots with 767 ids takes one more, with 768 it doubles to
  // 2048. An empty table grows to 1024 on its first insert.
  if ((count_ + 1) * 4 > slots_.size() * 3) {
    std::vector<Slot> old =
        std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(slots_.size() * 2, 1024)));
    // 8 filter bits per slot: 1024 slots give 128 words and a shift of 57.
    const std::size_t bits = slots_.size() * 8;
    filter_.assign(bits / 64, 0);
    filter_shift_ = 64 - static_cast<unsigned>(std::countr_zero(bits / 64));
    for (const Slot& slot : old) {
      if (slot.data == nullptr) continue;
      const std::string_view text(slot.data, slot.size);
      // Each old id is rehashed from its text into the new table and filter.
      place(text, BranchIndex::hash(text));
    }
  }
  place(key, hash);
  ++count_;
}

bool BrowseCacheContents::is_branch(std::string_view id) const {
  return branch_index_.contains(id, BranchIndex::hash(id));
}

std::optional<DaNodeInfo> BrowseCacheContents::node_info(std::string_view id) const {
  const CacheNode* node = find_node(id);
  if (node == nullptr) return std::nullopt;
  return DaNodeInfo{std::string(node->name()), std::string(node->parent()), node->path(),
                    node->attributes(), node->is_leaf()};
}

// The view points at the cache's own copy of the id; empty when the id is unknown.
std::string_view BrowseCacheContents::stored_id(std::string_view id) const {
  const auto it = nodes_.find(id);
  return it == nodes_.end() ? std::string_view() : std::string_view(it->first);
}

bool BrowseCacheContents::set_attributes(std::string_view id, const ItemAttributes& attributes) {
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  it->second.attributes_ = attributes;
  it->second.has_attributes_ = true;
  return true;
}

// The same id always gives the same pointer, which is what listings_ is keyed by: root_id_ for the
// empty id, a nodes_ key, an other_ids_ entry, else null.
const CacheText* BrowseCacheContents::find_key(std::string_view branch_id) const {
  if (branch_id.empty()) return &root_id_;
  if (const auto it = nodes_.find(branch_id); it != nodes_.end()) return &it->first;
  if (const auto it = other_ids_.find(branch_id); it != other_ids_.end()) return &*it;
  return nullptr;
}

const CacheText* BrowseCacheContents::intern(std::string_view branch_id) {
  if (const CacheText* key = find_key(branch_id)) return key;
  return &*other_ids_.emplace(branch_id).first;
}

std::optional<CachedListing> BrowseCacheContents::listing(std::string_view branch_id) const {
  BranchRef branch;
  branch.key_ = find_key(branch_id);
  return listing(branch);
}

// Only ids in nodes_ carry a path; the root and ids in other_ids_ keep a null one.
BranchRef BrowseCacheContents::find_branch(std::string_view branch_id) const {
  BranchRef out;
  if (branch_id.empty()) {
    out.key_ = &root_id_;
  } else if (const auto it = nodes_.find(branch_id); it != nodes_.end()) {
    out.key_ = &it->first;
    out.path_ = it->second.path_;
  } else if (const auto other = other_ids_.find(branch_id); other != other_ids_.end()) {
    out.key_ = &*other;
  }
  return out;
}

std::optional<CachedListing> BrowseCacheContents::listing(const BranchRef& branch) const {
  if (branch.key_ == nullptr) return std::nullopt;
  const auto it = listings_.find(branch.key_);
  if (it == listings_.end()) return std::nullopt;
  return it->second;
}

const CacheNode::PathLink* BrowseCacheContents::new_link(const CacheNode::PathLink* up,
                                                         std::string_view name) {
  return &links_.emplace_back(CacheNode::PathLink{up, CacheText(name, memory_.get())});
}

// The link chain of `path`: the branch's own when it spells the same names
// (the usual case), else a new chain.
const CacheNode::PathLink* BrowseCacheContents::link_for(const CacheNode* branch,
                                                         std::span<const std::string> path) {
  if (path.empty()) return nullptr;
  if (branch != nullptr) {
    const CacheNode::PathLink* link = branch->path_;
    std::size_t i = path.size();
    while (link != nullptr && i > 0 && std::string_view(link->name) == path[i - 1]) {
      link = link->up;
      --i;
    }
    if (link == nullptr && i == 0) return branch->path_;
  }
  const CacheNode::PathLink* link = nullptr;
  for (const auto& name : path) link = new_link(link, name);
  return link;
}

std::shared_ptr<const BranchListing> detail::CacheWriter::store(BrowseCacheContents& cache,
                                                                const CacheText* parent,
                                                                const CacheNode::PathLink* base,
                                                                DaBrowseResult& result,
                                                                Instant now) {
  auto listing = std::allocate_shared<BranchListing>(ListingAllocator<BranchListing>(cache.memory_),
                                                     cache.memory_.get());
  listing->slots_.reserve(result.branches.size() + result.leaves.size());
  // Total name length, so that names_ is allocated once.
  std::size_t names = 0;
  for (const auto& e : result.branches) names += e.name.size();
  for (const auto& e : result.leaves) names += e.name.size();
  listing->names_.reserve(names);
  // Each slot holds the stored key's address and the name's offset and length in names_.
  const auto add_slot = [&](const CacheText& key, std::string_view name) {
    listing->slots_.push_back({&key, static_cast<std::uint32_t>(listing->names_.size()),
                               static_cast<std::uint32_t>(name.size())});
    listing->names_.append(name);
  };

  // The ids and names are copied into the cache's memory (see CacheMemory).
  // The entry is made before the map looks for the id: the usual store is
  // of a branch never listed before, and the map then hashes the id once.
  const auto node_of = [&](const std::string& id) {
    return cache.nodes_.emplace(std::piecewise_construct,
                                std::forward_as_tuple(std::string_view(id)),
                                std::forward_as_tuple());
  };
  for (const auto& entry : result.branches) {
    const auto [it, inserted] = node_of(entry.item_id);
    auto& [key, node] = *it;
    // The index gets the id when it is new or was a leaf until now.
    if (inserted || node.is_leaf_) cache.branch_index_.insert(key, BranchIndex::hash(key));
    node.is_leaf_ = false;
    add_slot(key, entry.name);
    node.parent_ = parent;
    // A new link only when the node's parent chain or name changed; links already shared stay as
    // they are.
    if (node.path_ == nullptr || node.path_->up != base ||
        std::string_view(node.path_->name) != entry.name) {
      node.path_ = cache.new_link(base, entry.name);
    }
    if (std::string_view(node.name_) != entry.name) node.name_.assign(entry.name);
  }
  listing->branches_ = result.branches.size();
  for (const auto& entry : result.leaves) {
    const auto [it, inserted] = node_of(entry.item_id);
    auto& node = it->second;
    // Only new ids become leaves: an id known as a branch stays one.
    if (inserted) node.is_leaf_ = true;
    add_slot(it->first, entry.name);
    node.parent_ = parent;
    if (std::string_view(node.name_) != entry.name) node.name_.assign(entry.name);
  }
  // Replaces this branch's listing; the old one lives on while continuation points still hold it.
  auto& stored = cache.listings_[parent];
  stored = CachedListing{std::move(listing), now};
  return stored.listing;
}

// The result is taken by value and its strings copied into the cache.
std::shared_ptr<const BranchListing> update_browse_cache(BrowseCacheContents& cache,
                                                         std::string_view branch_id,
                                                         std::span<const std::string> path,
                                                         DaBrowseResult result, Instant now) {
  return detail::CacheWriter::store(cache, branch_id, path, result, now);
}

std::shared_ptr<const BranchListing> update_browse_cache(BrowseCacheContents& cache,
                                                         const BranchRef& branch,
                                                         std::string_view branch_id,
                                                         DaBrowseResult result, Instant now) {
  return detail::CacheWriter::store(cache, branch, branch_id, result, now);
}

}  // namespace korvo
