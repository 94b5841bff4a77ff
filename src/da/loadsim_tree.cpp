/*
 * Builds a synthetic folder hierarchy in one pass over the tag numbers, then answers browse and
 * lookup queries on it. Each add_tag call derives the tag's path segments from its number and
 * stores the item id in a chunk arena. It then finds or adds each folder level by its path id in
 * an open-addressing hash index. link() afterwards turns parent links into name-sorted child lists
 * and per-folder leaf lists held in flat arrays. Item ids, folder path ids and most names are
 * views into the arena.
 */
#include "da/loadsim_tree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "opcua/prefetch.h"

namespace korvo {

namespace {

constexpr std::array<const char*, 5> kKindPrefix = {"FV", "PT", "TT", "LT", "FT"};
// The optional levels, in the order in which deeper trees take them in.
constexpr std::array<int, 7> kOptionalLevels = {1, 3, 4, 5, 6, 7, 9};
// Arena chunks are 4 MiB, or larger when a single text needs more.
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

// The length one segment adds to a path id: the separator, its text, and one extra byte per '/' it
// doubles, so "a/b" adds 5.
std::size_t path_len_of(std::string_view segment) {
  return 1 + segment.size() +
         static_cast<std::size_t>(std::count(segment.begin(), segment.end(), '/'));
}

template <class... Args>
void format_into(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  out.clear();
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Truncates std::hash to 32 bits; slots keep it so grow() can reinsert without reading keys.
std::uint32_t hash32(std::string_view key) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

}  // namespace

// Each segment gets a leading '/' and any '/' inside it doubled: segments "a/b" and "c" give
// "/a//b/c".
void append_path_segment(std::string& out, std::string_view segment) {
  out += '/';
  for (char c : segment) {
    out += c;
    if (c == '/') out += '/';
  }
}

std::string path_id(std::span<const std::string> segments) {
  std::string out;
  for (const auto& s : segments) append_path_segment(out, s);
  return out;
}

void LoadSimTree::Index::reserve(std::size_t entries) {
  // Picks a power of two from 64 up that keeps entries within 3/4 of the slots, and only ever
  // grows. For 100 entries 128 fails (384 < 404), so 256 is chosen.
  std::size_t slots = 64;
  while (slots * 3 < entries * 4 + 4) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

template <class KeyOf>
LoadSimTree::Index::Slot& LoadSimTree::Index::probe(std::string_view key, std::uint32_t hash,
                                                    const KeyOf& key_of) {
  // Needs a power-of-two table with at least one empty slot, which the 3/4 load limit keeps.
  // Returns the first empty slot or the one holding key, checking the stored hash before fetching
  // the key.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.entry == kNone || (s.hash == hash && key_of(s.entry) == key)) return s;
  }
}

template <class KeyOf>
std::uint32_t LoadSimTree::Index::find(std::string_view key, const KeyOf& key_of) const {
  if (slots_.empty()) return kNone;
  return const_cast<Index*>(this)->probe(key, hash32(key), key_of).entry;
}

void LoadSimTree::Index::prefetch(std::uint32_t hash) const {
  if (!slots_.empty()) opcua::prefetch_line(&slots_[hash & (slots_.size() - 1)]);
}

template <class KeyOf>
std::uint32_t LoadSimTree::Index::find_or_add(std::string_view key, std::uint32_t hash,
                                              std::uint32_t entry, const KeyOf& key_of) {
  // Keep the load at most 3/4 so that linear probing stays short.
  if ((used_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 64 : slots_.size() * 2);
  Slot& s = probe(key, hash, key_of);
  // A key already present keeps its first entry, so the caller sees a result different from the
  // entry it offered.
  if (s.entry != kNone) return s.entry;
  s = Slot{hash, entry};
  ++used_;
  return entry;
}

template <class KeyOf>
void LoadSimTree::Index::put(std::string_view key, std::uint32_t hash, std::uint32_t entry,
                             const KeyOf& key_of) {
  // Unlike find_or_add, put overwrites the entry of an existing key and counts only new keys
  // toward the load.
  if ((used_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 64 : slots_.size() * 2);
  Slot& s = probe(key, hash, key_of);
  if (s.entry == kNone) ++used_;
  s = Slot{hash, entry};
}

// Reinserts by stored hash alone, since keys are already unique and need no comparison.
void LoadSimTree::Index::grow(std::size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == kNone) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].entry != kNone) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

LoadSimTree::LoadSimTree(std::uint64_t tags, std::uint64_t depth, std::uint64_t path_len,
                         std::uint64_t dynamic_interval) {
  // Tags and folders are numbered in 32 bits (the DA handles are 32-bit too);
  // a tree that large would not fit in memory anyway.
  if (tags > kMaxTags) throw std::length_error("load simulator: too many tags");
  const std::uint64_t clamped_depth = std::clamp<std::uint64_t>(depth, 4, 11);
  const std::uint64_t clamped_len = std::max<std::uint64_t>(path_len, 60);

  // A tag brings two to three new folders at most depths; capacity that is
  // never used is never touched, so it costs address space, not memory.
  const std::size_t folder_estimate = static_cast<std::size_t>(tags) * 3 + 16;
  tags_.reserve(tags);
  leaf_folder_.reserve(tags);
  folders_.reserve(folder_estimate);
  by_id_.reserve(tags);
  by_path_.reserve(folder_estimate);
  // Folder 0 is the root with an empty path id, registered before any tag so that parent links and
  // lookups can reach it.
  folders_.push_back(Folder{});  // the root, path id ""
  by_path_.put("", hash32(""), kRoot, [this](std::uint32_t f) { return folders_[f].path_id; });

  Scratch scratch;
  for (std::uint64_t g = 0; g < tags; ++g) {
    add_tag(g, depth, clamped_depth, clamped_len, dynamic_interval, scratch);
  }
  // Must run after every tag is added; children() and leaves() read the arrays it builds.
  link();
}

std::string_view LoadSimTree::store(std::string_view text) {
  // A text that does not fit starts a new chunk and abandons the old chunk's tail. Views stay
  // valid because a chunk's buffer does not move when the vector grows.
  if (chunks_.empty() || chunk_size_ - chunk_used_ < text.size()) {
    chunk_size_ = std::max(kChunkBytes, text.size());
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size_));
    chunk_used_ = 0;
  }
  char* at = chunks_.back().get() + chunk_used_;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  chunk_used_ += text.size();
  return {at, text.size()};
}

std::string_view LoadSimTree::intern(std::string_view name) {
  // Returns a view of the single copy held in names_; used for folder names containing '/', which
  // appear doubled and not verbatim in the id.
  return *names_.emplace(name).first;
}

void LoadSimTree::add_tag(std::uint64_t g, std::uint64_t depth_arg, std::uint64_t depth,
                          std::uint64_t path_len, std::uint64_t dynamic_interval,
                          Scratch& scratch) {
  // Every segment derives from g: for g = 123457 this gives net 2, controller 61, card 7, area 75,
  // number 1728, kind 2 ("TT"), charm 3 and channel 9.
  const std::uint64_t net = g / 50000;
  const std::uint64_t controller = (g / 2000) % 1000;
  const std::uint64_t card = (g / 200) % 10;
  const std::uint64_t area = (g / 10) % 60 + 30;
  const std::uint64_t number = (g / 2) % 10000;
  const auto kind = static_cast<std::uint8_t>(g % 5);
  const std::uint64_t charm = (g / 20) % 10 + 1;
  const std::uint64_t channel = (g / 2) % 10 + 1;

  std::uint64_t optional = 0;
  // Picks 0 to depth-4 optional levels, taken in kOptionalLevels order. A raw depth below 5 keeps
  // only the fixed levels 0, 2, 8 and 10, and depth 11 allows up to seven more.
  if (depth_arg >= 5) optional = ((g * 7919) / 8) % (depth - 3);  // the product wraps
  std::array<bool, 11> wanted{};
  wanted[0] = wanted[2] = wanted[8] = wanted[10] = true;
  for (std::uint64_t i = 0; i < optional; ++i) wanted[kOptionalLevels[i]] = true;

  auto& segment = scratch.segment;
  const auto set = [&segment](std::size_t i, std::string_view text) { segment[i].assign(text); };
  set(0, "HSI");
  format_into(segment[2], "Controller - NDB_E{:03}PK{:04}", net, controller);
  format_into(segment[8], "{:02}{}{:04}", area, kKindPrefix[kind], number);
  set(10, g % 2 == 0 ? "PV" : "device_specific_status_1");
  if (wanted[1]) set(1, "DeltaV Network 1");
  if (wanted[3]) set(3, "I/O - Assigned");
  if (wanted[4]) format_into(segment[4], "I/O Charm Card - NDB_E{:03}CIOC{:04}", net, card);
  if (wanted[5]) set(5, "CHARMs");
  if (wanted[6]) format_into(segment[6], "Charm - CHM{}-{:02}", charm, channel);
  if (wanted[7]) set(7, "Device");
  if (wanted[9]) set(9, "Param");

  std::array<int, 11> chosen{};
  std::size_t count = 0;
  std::uint64_t base_len = 0;
  for (int i = 0; i < 11; ++i) {
    if (!wanted[i]) continue;
    chosen[count++] = i;
    base_len += path_len_of(segment[i]);
  }

  // Lengthen the tag segment so that ids spread up to the path length: a
  // quarter of the tags each get none, a third, two thirds or all of what
  // is left once "/Value" is counted.
  const std::uint64_t budget = path_len >= base_len + 6 ? path_len - base_len - 6 : 0;
  std::uint64_t share = 0;
  switch (g % 4) {
    case 1:
      share = budget / 3;
      break;
    case 2:
      share = (2 * budget) / 3;
      break;
    case 3:
      share = budget;
      break;
    default:
      break;
  }
  // The dash plus share-1 X's add exactly share characters; a share of 1 is skipped.
  if (share >= 2) {
    segment[8] += '-';
    segment[8].append(share - 1, 'X');
  }

  std::string& id = scratch.id;
  id.clear();
  std::array<std::size_t, 12> prefix{};  // prefix[k]: path id length of the first k segments
  for (std::size_t k = 0; k < count; ++k) {
    append_path_segment(id, segment[chosen[k]]);
    prefix[k + 1] = id.size();
  }
  id += "/Value";
  // Copied into the arena so that folder path ids can be views of its prefixes.
  const std::string_view stored = store(id);

  // Folders this tag shares with the previous one (the same leading path id)
  // are known without a lookup; the rest are found or added top down.
  std::array<FolderIndex, 12> folder{};
  folder[0] = kRoot;
  std::size_t shared = 0;
  // Compares each level's end offset, then its bytes, against the previous tag's id; consecutive
  // numbers often share their top levels.
  while (shared < count && shared < scratch.last_count &&
         prefix[shared + 1] == scratch.last_prefix[shared + 1] &&
         stored.compare(prefix[shared], prefix[shared + 1] - prefix[shared], scratch.last_id,
                        prefix[shared], prefix[shared + 1] - prefix[shared]) == 0) {
    ++shared;
    folder[shared] = scratch.last_folder[shared];
  }
  // Hash the new levels and the id first and start loading their slots, so
  // that the probes below wait for memory once rather than once each.
  std::array<std::uint32_t, 12> hash{};
  for (std::size_t k = shared + 1; k <= count; ++k) {
    hash[k] = hash32(stored.substr(0, prefix[k]));
    by_path_.prefetch(hash[k]);
  }
  const std::uint32_t id_hash = hash32(stored);
  by_id_.prefetch(id_hash);

  const auto path_of = [this](std::uint32_t f) { return folders_[f].path_id; };
  for (std::size_t k = shared + 1; k <= count; ++k) {
    const auto fresh = static_cast<FolderIndex>(folders_.size());
    const std::string_view path = stored.substr(0, prefix[k]);
    const FolderIndex found = by_path_.find_or_add(path, hash[k], fresh, path_of);
    folder[k] = found;
    if (found != fresh) continue;
    const std::string& seg = segment[chosen[k - 1]];
    // A name without '/' is a view into the id just after its separator. A name with '/' appears
    // doubled there, so it gets its own interned copy.
    const std::string_view name = seg.find('/') == std::string::npos
                                      ? stored.substr(prefix[k - 1] + 1, seg.size())
                                      : intern(seg);
    folders_.push_back(Folder{path, name, folder[k - 1]});
  }
  scratch.last_id = stored;
  scratch.last_prefix = prefix;
  scratch.last_folder = folder;
  scratch.last_count = count;

  // Dynamic when the interval is not 0 and divides g, so tag 0 is dynamic for any non-zero
  // interval.
  tags_.push_back(LoadSimTag{stored, kind, dynamic_interval != 0 && g % dynamic_interval == 0});
  leaf_folder_.push_back(folder[count]);
  by_id_.put(stored, id_hash, static_cast<std::uint32_t>(g),
             [this](std::uint32_t t) { return tags_[t].item_id; });
}

void LoadSimTree::link() {
  const std::size_t n = folders_.size();
  child_start_.assign(n + 1, 0);
  // Counting sort: each folder is counted at its parent+1, and a prefix sum makes
  // child_start_[f]..child_start_[f+1] span folder f's children. The root has no parent and is
  // skipped.
  for (std::size_t f = 1; f < n; ++f) ++child_start_[folders_[f].parent + 1];
  for (std::size_t f = 0; f < n; ++f) child_start_[f + 1] += child_start_[f];
  children_.resize(n > 0 ? n - 1 : 0);
  {
    std::vector<std::uint32_t> next(child_start_.begin(), child_start_.end() - 1);
    for (std::size_t f = 1; f < n; ++f) {
      children_[next[folders_[f].parent]++] = static_cast<FolderIndex>(f);
    }
  }
  // Children are sorted by name so that find_child can binary-search them.
  for (std::size_t f = 0; f < n; ++f) {
    std::sort(children_.begin() + child_start_[f], children_.begin() + child_start_[f + 1],
              [this](FolderIndex a, FolderIndex b) { return folders_[a].name < folders_[b].name; });
  }

  leaf_start_.assign(n + 1, 0);
  // The same layout for tags by leaf folder; each folder's leaves stay in ascending tag order
  // because t is visited in order.
  for (FolderIndex f : leaf_folder_) ++leaf_start_[f + 1];
  for (std::size_t f = 0; f < n; ++f) leaf_start_[f + 1] += leaf_start_[f];
  leaves_.resize(leaf_folder_.size());
  {
    std::vector<std::uint32_t> next(leaf_start_.begin(), leaf_start_.end() - 1);
    for (std::size_t t = 0; t < leaf_folder_.size(); ++t) {
      leaves_[next[leaf_folder_[t]]++] = static_cast<std::uint32_t>(t);
    }
  }
  std::vector<FolderIndex>().swap(leaf_folder_);
}

std::uint32_t LoadSimTree::find_tag(std::string_view item_id) const {
  return by_id_.find(item_id, [this](std::uint32_t t) { return tags_[t].item_id; });
}

LoadSimTree::FolderIndex LoadSimTree::find_folder(std::string_view path_id) const {
  return by_path_.find(path_id, [this](std::uint32_t f) { return folders_[f].path_id; });
}

LoadSimTree::FolderIndex LoadSimTree::find_child(FolderIndex folder, std::string_view name) const {
  const auto kids = children(folder);
  const auto it =
      std::lower_bound(kids.begin(), kids.end(), name,
                       [this](FolderIndex f, std::string_view n) { return folders_[f].name < n; });
  // Only an exact name match is returned; otherwise kNone.
  return it != kids.end() && folders_[*it].name == name ? *it : kNone;
}

std::span<const LoadSimTree::FolderIndex> LoadSimTree::children(FolderIndex folder) const {
  return std::span(children_).subspan(child_start_[folder],
                                      child_start_[folder + 1] - child_start_[folder]);
}

std::span<const std::uint32_t> LoadSimTree::leaves(FolderIndex folder) const {
  return std::span(leaves_).subspan(leaf_start_[folder],
                                    leaf_start_[folder + 1] - leaf_start_[folder]);
}

}  // namespace korvo
