#pragma once

// The generated address space of the load-test source: tags shaped like a
// large control system's (network, controllers, cards, CHARMs, devices, tags,
// parameters), built once and then only read.
//
// Memory matters at a million tags with ids of 250 characters, so every item
// id is stored exactly once, in an arena; the tag list, the id index, folder
// path ids (each a prefix of some item id) and folder names (mostly a segment
// of some item id) are views into it. Folders and their children and leaves
// are flat arrays, and both indexes are open-addressing tables of numbers.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvo {

// Appends "/" and the segment with every "/" in it doubled.
void append_path_segment(std::string& out, std::string_view segment);
// The path id of a list of segments; empty for no segments.
std::string path_id(std::span<const std::string> segments);

struct LoadSimTag {
  std::string_view item_id;
  std::uint8_t kind = 0;  // 0 FV, 1 PT, 2 TT, 3 LT, 4 FT
  bool dynamic = false;
};

class LoadSimTree {
 public:
  using FolderIndex = std::uint32_t;
  static constexpr FolderIndex kRoot = 0;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // The most tags a tree holds: tags and folders are numbered in 32 bits.
  static constexpr std::uint64_t kMaxTags = kNone / 4 - 1;

  // The depth is clamped to 4..11 and the path length raised to at least 60;
  // a dynamic interval of 0 makes every tag static.
  LoadSimTree(std::uint64_t tags, std::uint64_t depth, std::uint64_t path_len,
              std::uint64_t dynamic_interval);
  LoadSimTree(const LoadSimTree&) = delete;
  LoadSimTree& operator=(const LoadSimTree&) = delete;

  std::size_t tag_count() const { return tags_.size(); }
  const LoadSimTag& tag(std::size_t number) const { return tags_[number]; }
  // The tag number of an item id (exact, case-sensitive), or kNone.
  std::uint32_t find_tag(std::string_view item_id) const;

  std::size_t folder_count() const { return folders_.size(); }
  // The folder with this path id ("" is the root), or kNone.
  FolderIndex find_folder(std::string_view path_id) const;
  // The child folder of `folder` with exactly this name, or kNone.
  FolderIndex find_child(FolderIndex folder, std::string_view name) const;
  // Child folders in byte order of their names.
  std::span<const FolderIndex> children(FolderIndex folder) const;
  // Numbers of the tags whose Value leaf is in this folder, in tag order.
  std::span<const std::uint32_t> leaves(FolderIndex folder) const;
  // The parent folder; kNone for the root.
  FolderIndex parent(FolderIndex folder) const { return folders_[folder].parent; }
  std::string_view folder_name(FolderIndex folder) const { return folders_[folder].name; }
  std::string_view folder_path_id(FolderIndex folder) const { return folders_[folder].path_id; }

 private:
  // Open-addressing hash index from a string key to an entry number; the keys
  // live elsewhere and are reached through the entry number.
  class Index {
   public:
    void reserve(std::size_t entries);
    template <class KeyOf>
    std::uint32_t find(std::string_view key, const KeyOf& key_of) const;
    // Starts loading the slot where a key of this hash is probed first, so
    // that the probes of several keys overlap their cache misses.
    void prefetch(std::uint32_t hash) const;
    // The entry of an equal key, or, when there is none, `entry` (now added).
    template <class KeyOf>
    std::uint32_t find_or_add(std::string_view key, std::uint32_t hash, std::uint32_t entry,
                              const KeyOf& key_of);
    // Adds the key, or makes an equal key's entry `entry`.
    template <class KeyOf>
    void put(std::string_view key, std::uint32_t hash, std::uint32_t entry, const KeyOf& key_of);

   private:
    struct Slot {
      std::uint32_t hash = 0;
      std::uint32_t entry = kNone;
    };
    // The slot of an equal key, or the empty slot where it belongs.
    template <class KeyOf>
    Slot& probe(std::string_view key, std::uint32_t hash, const KeyOf& key_of);
    void grow(std::size_t slots);
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
  };

  // What the construction of one tag reuses from the one before.
  struct Scratch {
    std::array<std::string, 11> segment;
    std::string id;
    std::string_view last_id;  // the previous tag's stored id
    std::array<std::size_t, 12> last_prefix{};
    std::array<FolderIndex, 12> last_folder{};
    std::size_t last_count = 0;
  };

  struct Folder {
    std::string_view path_id;
    std::string_view name;
    FolderIndex parent = kNone;
  };

  std::string_view store(std::string_view text);
  std::string_view intern(std::string_view name);
  void add_tag(std::uint64_t number, std::uint64_t depth_arg, std::uint64_t depth,
               std::uint64_t path_len, std::uint64_t dynamic_interval, Scratch& scratch);
  void link();

  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunk_used_ = 0;
  std::size_t chunk_size_ = 0;
  std::unordered_set<std::string> names_;  // folder names that no item id holds verbatim

  std::vector<LoadSimTag> tags_;
  Index by_id_;
  std::vector<Folder> folders_;
  Index by_path_;
  std::vector<std::uint32_t> child_start_;  // folders_.size() + 1 offsets into children_
  std::vector<FolderIndex> children_;
  std::vector<std::uint32_t> leaf_start_;  // folders_.size() + 1 offsets into leaves_
  std::vector<std::uint32_t> leaves_;
  std::vector<FolderIndex> leaf_folder_;  // per tag, during construction only
};

}  // namespace korvo
