#pragma once

// The node manager's cache of DA branch listings and of every DA node that a
// listing named, behind one read-write lock (`BrowseCache::read`/`write`).
//
// - `branches`: branch id ("" for the DA root) to its latest listing and the
//   monotonic time it was stored. A listing is immutable and shared, so that
//   a reader keeps it after releasing the lock at the cost of a pointer copy.
// - `nodes`: DA node id to its name and parent (from the latest listing that
//   named it), its browse path (branches only), its item attributes once read,
//   and whether it was first listed as a leaf. Nothing removes a node; a node
//   once listed as a branch stays a branch.
//
// Each DA id is stored once: listings refer to the node entries, and a
// branch's path is a chain of shared links up to the DA root.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/read_mostly_mutex.h"
#include "da/source.h"
#include "nodemanager/alias.h"
#include "opcua/prefetch.h"
#include "worker/id_hash.h"
#include "worker/queue.h"

namespace korvo {

// The text of an id or name kept by the cache, in the cache's own memory.
using CacheText = std::pmr::string;

// Where the cache keeps what it holds: its entries, ids, names and
// listings. A cold walk of a large tree stores hundreds of MB, hundreds of
// thousands of small pieces that live as long as the cache. Taken piecemeal
// from the general heap, they would sit between the request and response
// buffers that the serving threads allocate and free all the time: the
// heap of the thread that stored them ends up with thousands of small holes,
// and every later request served on that thread pays for sorting through
// them. Here they come in blocks of their own. Listings are dropped from any
// thread (a continuation point may hold one), so the pools are locked.
class CacheMemory final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::mutex mutex_;
  // Blocks up to 4 KiB (a listing of up to 256 entries) are pooled; the
  // rare larger ones come from the heap as they are.
  std::pmr::unsynchronized_pool_resource pool_{std::pmr::pool_options{0, 4096}};
};

class BrowseCacheContents;
namespace detail {
struct CacheWriter;
}

// A copy of what the cache knows of one DA node.
struct DaNodeInfo {
  std::string name;
  std::string parent;             // the branch id of the listing; "" for the DA root
  std::vector<std::string> path;  // branches: browse names from the DA root; leaves: empty
  std::optional<ItemAttributes> attributes;
  bool is_leaf = false;

  friend bool operator==(const DaNodeInfo&, const DaNodeInfo&) = default;
};

// One listing of a DA branch as it was stored: its branches, then its
// leaves, each with the name that listing gave it.
class BranchListing {
 public:
  BranchListing() = default;
  explicit BranchListing(std::pmr::memory_resource* memory) : slots_(memory), names_(memory) {}

  struct Entry {
    std::string_view name;
    std::string_view item_id;
  };

  std::size_t branch_count() const { return branches_; }
  std::size_t leaf_count() const { return slots_.size() - branches_; }
  Entry branch(std::size_t i) const { return entry(i); }
  Entry leaf(std::size_t i) const { return entry(branches_ + i); }
  // A copy in the form the DA side gave it.
  DaBrowseResult to_result() const;

 private:
  friend struct detail::CacheWriter;
  struct Slot {
    const CacheText* item_id;  // the key of the node entry
    std::uint32_t name_offset;
    std::uint32_t name_size;
  };
  Entry entry(std::size_t i) const {
    const Slot& s = slots_[i];
    return {std::string_view(names_).substr(s.name_offset, s.name_size), *s.item_id};
  }

  std::pmr::vector<Slot> slots_;
  std::size_t branches_ = 0;
  std::pmr::string names_;
};

struct CachedListing {
  std::shared_ptr<const BranchListing> listing;
  Instant browsed_at;
};

// One DA node entry; read it under the cache's lock.
class CacheNode {
 public:
  using allocator_type = std::pmr::polymorphic_allocator<>;
  explicit CacheNode(const allocator_type& memory) : name_(memory) {}

  std::string_view name() const { return name_; }
  std::string_view parent() const { return *parent_; }
  bool is_leaf() const { return is_leaf_; }
  std::optional<ItemAttributes> attributes() const {
    return has_attributes_ ? std::optional<ItemAttributes>(attributes_) : std::nullopt;
  }
  std::vector<std::string> path() const;

 private:
  friend class BrowseCacheContents;
  friend class BranchRef;
  friend struct detail::CacheWriter;
  struct PathLink {
    const PathLink* up;
    CacheText name;
  };

  CacheText name_;
  const CacheText* parent_ = nullptr;
  const PathLink* path_ = nullptr;  // the last link of a branch's path; null: empty
  ItemAttributes attributes_;
  bool has_attributes_ = false;
  bool is_leaf_ = false;
};

// A DA branch (or the DA root) as the cache knew it when it was looked up:
// where its listing is kept and the browse path to ask the DA side with.
// Nothing is removed from the cache, so it stays valid while the cache
// lives: a cold branch is looked up once for its listing, its path and the
// storing of the DA answer, not once for each.
class BranchRef {
 public:
  // The browse names from the DA root; empty for the root and for an id no
  // listing named as a branch.
  std::vector<std::string> path() const;
  // The cache's own text of the id, the same for every lookup of it; null
  // for an id the cache never stored.
  const CacheText* key() const { return key_; }

 private:
  friend class BrowseCacheContents;
  friend struct detail::CacheWriter;
  const CacheText* key_ = nullptr;             // the listing's key; null: never stored
  const CacheNode::PathLink* path_ = nullptr;  // the last link of the path; null: empty
};

// A set of the branch ids, kept beside the node map for is_branch: open
// addressing over slots that hold a 32-bit fingerprint of an id's hash and
// where the id's text lies (the node map's key, which never moves). A
// lookup compares texts only where the fingerprints match, so it reads one
// slot, then the one text it names. At most three quarters full: the
// 271,000 branches of a large tree take 8 MB of slots instead of 16.
//
// Most ids asked about are items, not branches, and at that fill a miss
// walks about eight slots of a table too large for the cache. A filter of
// eight bits per slot (1 MB for that tree) answers most misses from one
// word of memory that stays cached: each member sets two bits of one
// word, and an id goes on to the slots only when both of its bits are set:
// one miss in thirty to eighty does, where one bit per member let one in
// eleven to twenty through.
class BranchIndex {
 public:
  static std::size_t hash(std::string_view id) { return id_hash(id); }
  // `hash` is hash(key); `key` must stay in place while the index lives. A
  // key already in the index is left alone.
  void insert(std::string_view key, std::size_t hash);
  // Inline, as the prefetches: a Read asks all three of every id it names.
  bool contains(std::string_view id, std::size_t hash) const {
    if (slots_.empty() || !filter_has(hash)) return false;
    const std::uint32_t f = fingerprint(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask; slots_[i].data != nullptr; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.fingerprint == f && slot.size == id.size() &&
          std::memcmp(slot.data, id.data(), id.size()) == 0) {
        return true;
      }
    }
    return false;
  }
  // Start loading what a lookup of `hash` reads: its filter word, and once
  // that is loaded, its first slot when the filter lets it through.
  void prefetch_filter(std::size_t hash) const {
    if (!slots_.empty()) opcua::prefetch_line(&filter_[filter_word(hash)]);
  }
  void prefetch_slot(std::size_t hash) const {
    if (!slots_.empty() && filter_has(hash)) {
      opcua::prefetch_line(&slots_[hash & (slots_.size() - 1)]);
    }
  }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    const char* data = nullptr;  // null: empty
    std::uint32_t size = 0;
    std::uint32_t fingerprint = 0;
  };
  // The slot comes from the hash's low bits, the fingerprint from its high
  // ones, so that ids sharing a run of slots seldom share a fingerprint.
  static std::uint32_t fingerprint(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
  }
  void place(std::string_view key, std::size_t hash);
  // The filter's word of `hash`, from a product's high bits, and its two
  // bits there, from another product's: all apart from the low bits that
  // pick the slot.
  std::size_t filter_word(std::size_t hash) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >>
                                    filter_shift_);
  }
  static std::uint64_t filter_bits(std::size_t hash) {
    const std::uint64_t mix = static_cast<std::uint64_t>(hash) * 0xD6E8FEB86659FD93ull;
    return (std::uint64_t{1} << (mix >> 58)) | (std::uint64_t{1} << ((mix >> 52) & 63));
  }
  bool filter_has(std::size_t hash) const {
    const std::uint64_t bits = filter_bits(hash);
    return (filter_[filter_word(hash)] & bits) == bits;
  }

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> filter_;  // slots_.size() * 8 bits
  unsigned filter_shift_ = 64;         // 64 - log2 of its words
  std::size_t count_ = 0;
};

// The node map's hash: the branch index's, quicker over long ids. Not
// noexcept on purpose: the standard library then keeps each entry's hash
// beside it, so that a lookup compares ids only where the hashes match and
// a growing map hashes no id again. The ids of a deep tree share long
// prefixes, which makes each needless comparison long.
struct DaIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return BranchIndex::hash(id); }
};

// The two maps; reached only through BrowseCache::read and ::write.
class BrowseCacheContents {
 public:
  BrowseCacheContents() = default;
  BrowseCacheContents(const BrowseCacheContents&) = delete;
  BrowseCacheContents& operator=(const BrowseCacheContents&) = delete;

  // --- nodes
  const CacheNode* find_node(std::string_view id) const;
  // Whether `id` names a node listed as a branch, from the branch index
  // alone: every DA id a client sends is asked this, and a lookup in the
  // node map chases several pointers through memory and hashes the ids of
  // the bucket's other entries again (the map keeps no hashes).
  bool is_branch(std::string_view id) const;
  // The same in steps, for a caller with other work to do while memory
  // loads: the hash (no lock needed), the prefetches, the answer.
  static std::size_t branch_hash(std::string_view id) { return BranchIndex::hash(id); }
  const BranchIndex& branch_index() const { return branch_index_; }
  bool is_branch(std::string_view id, std::size_t hash) const {
    return branch_index_.contains(id, hash);
  }
  std::optional<DaNodeInfo> node_info(std::string_view id) const;
  // The cache's own text of a node's id (the same text as `id`), which stays
  // in place and unchanged while the cache lives; empty for an id the cache
  // never stored.
  std::string_view stored_id(std::string_view id) const;
  // Records the attributes of a node that is in the map; false when it is not
  // (entries are never added here).
  bool set_attributes(std::string_view id, const ItemAttributes& attributes);
  std::size_t node_count() const { return nodes_.size(); }

  // --- branches
  // The stored listing of a branch, whatever its age.
  std::optional<CachedListing> listing(std::string_view branch_id) const;
  BranchRef find_branch(std::string_view branch_id) const;
  std::optional<CachedListing> listing(const BranchRef& branch) const;
  // Drops every listing; the nodes stay.
  void clear_branches() { listings_.clear(); }
  std::size_t listing_count() const { return listings_.size(); }

 private:
  friend struct detail::CacheWriter;
  // The stable text of a branch id: a node key, the root's "", or a copy
  // kept for ids that name no node.
  const CacheText* intern(std::string_view branch_id);
  const CacheText* find_key(std::string_view branch_id) const;
  const CacheNode::PathLink* link_for(const CacheNode* branch, std::span<const std::string> path);
  const CacheNode::PathLink* new_link(const CacheNode::PathLink* up, std::string_view name);

  // First, so that it goes last; a listing still held elsewhere keeps it.
  std::shared_ptr<CacheMemory> memory_ = std::make_shared<CacheMemory>();
  std::pmr::unordered_map<CacheText, CacheNode, DaIdHash, std::equal_to<>> nodes_{memory_.get()};
  BranchIndex branch_index_;
  std::pmr::unordered_map<const CacheText*, CachedListing> listings_{memory_.get()};
  std::unordered_set<CacheText, TextHash, std::equal_to<>> other_ids_;
  std::pmr::deque<CacheNode::PathLink> links_{memory_.get()};
  const CacheText root_id_;
};

// Stores one DA answer under the write lock: each branch entry becomes (or
// stays) a branch with the given path plus its name; a new leaf entry
// becomes a leaf, a known one keeps its kind, path and attributes; names and
// parents follow this listing; the listing replaces the branch's earlier one.
// Returns the stored listing. The answer's ids and names move into the cache.
std::shared_ptr<const BranchListing> update_browse_cache(BrowseCacheContents& cache,
                                                         std::string_view branch_id,
                                                         std::span<const std::string> path,
                                                         DaBrowseResult result, Instant now);
// The same for a DA browse asked with `branch`'s path, as found before it
// was asked (`branch_id` is its id).
std::shared_ptr<const BranchListing> update_browse_cache(BrowseCacheContents& cache,
                                                         const BranchRef& branch,
                                                         std::string_view branch_id,
                                                         DaBrowseResult result, Instant now);

class BrowseCache {
 public:
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const BrowseCacheContents&>(contents_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(contents_);
  }

 private:
  // Every node id a request names is looked up here, from every server
  // thread at once; writes come only with new DA listings.
  mutable ReadMostlyMutex mutex_;
  BrowseCacheContents contents_;
};

}  // namespace korvo
