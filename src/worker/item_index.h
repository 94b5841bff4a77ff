#pragma once

// A flat index of the worker's item table for Reads of many items at once.
//
// A lookup in the node-based item table costs several dependent cache
// misses (bucket, node, its stored hash, the id's text), and a Read of a
// thousand items spends most of the worker's time waiting for them. This
// index keeps each record's full hash and address in one open-addressed
// array, so that a batch lookup can fetch the slots, records and texts of
// the ids ahead of the one it compares, and the misses of many ids overlap.
//
// The index may lack records (it is filled as Reads find them); a record's
// address stays valid until the record is erased, and every erase empties
// the index. A hit is always confirmed by comparing the id's text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/prefetch.h"

namespace korvo {

template <class Entry>
class ItemIndex {
 public:
  // `text(entry)` gives the id of an entry; `hash(id)` the index's hash;
  // `head(entry)` an address on the line where the entry's text starts (its
  // size there too), found without reading that line.
  // `hashes` holding one hash per id already (the caller's, by `hash`) are
  // used as they are; otherwise they are computed here.
  // `ids[i]` gives the i-th id's text (a string or a view of one).
  template <class Ids, class Hash, class Text, class Head>
  void find_many(const Ids& ids, std::vector<std::size_t>& hashes, std::vector<Entry*>& out,
                 Hash hash, Text text, Head head) const {
    const std::size_t n = ids.size();
    if (hashes.size() != n) {
      hashes.resize(n);
      for (std::size_t i = 0; i < n; ++i) hashes[i] = hash(std::string_view(ids[i]));
    }
    out.assign(n, nullptr);
    if (used_ == 0) return;
    const std::size_t mask = slots_.size() - 1;
    // Stages ahead of the id being compared, each loading what the next
    // one reads: its slot, then its record, then the line where its text
    // starts, then the rest of a long text.
    constexpr std::size_t kSlotAhead = 32;
    constexpr std::size_t kEntryAhead = 24;
    constexpr std::size_t kHeadAhead = 16;
    constexpr std::size_t kTextAhead = 8;
    const auto at = [n](std::size_t i, std::size_t ahead) {
      return i + ahead >= kSlotAhead && i + ahead - kSlotAhead < n;
    };
    for (std::size_t i = 0; i < n + kSlotAhead; ++i) {
      if (i < n) opcua::prefetch_line(&slots_[hashes[i] & mask]);
      if (at(i, kEntryAhead)) {
        const std::size_t k = i + kEntryAhead - kSlotAhead;
        out[k] = probe(hashes[k], mask);
        if (out[k] != nullptr) opcua::prefetch_line(out[k]);
      }
      if (at(i, kHeadAhead)) {
        const std::size_t k = i + kHeadAhead - kSlotAhead;
        if (out[k] != nullptr) opcua::prefetch_line(head(*out[k]));
      }
      if (at(i, kTextAhead)) {
        const std::size_t k = i + kTextAhead - kSlotAhead;
        if (out[k] != nullptr) prefetch_rest(text(*out[k]));
      }
      if (i >= kSlotAhead) {
        const std::size_t k = i - kSlotAhead;
        if (out[k] != nullptr && text(*out[k]) != std::string_view(ids[k])) out[k] = nullptr;
      }
    }
  }

  // Adds `entry` under `hash` unless an entry with that hash is indexed.
  void insert(std::size_t hash, Entry* entry) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.entry == nullptr) {
        slot = Slot{hash, entry};
        ++used_;
        return;
      }
      if (slot.hash == hash) return;
    }
  }

  // Forgets every entry (a record is about to be erased).
  void clear() {
    if (used_ == 0) return;
    std::vector<Slot>().swap(slots_);
    used_ = 0;
  }

  std::size_t size() const { return used_; }

 private:
  struct Slot {
    std::size_t hash = 0;
    Entry* entry = nullptr;
  };

  // The lines of `text` after its first.
  static void prefetch_rest(std::string_view text) {
    if (text.size() > 64) opcua::prefetch_lines(text.data() + 64, text.size() - 64);
  }

  Entry* probe(std::size_t hash, std::size_t mask) const {
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.entry == nullptr) return nullptr;
      if (slot.hash == hash) return slot.entry;
    }
  }

  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.entry != nullptr) insert(slot.hash, slot.entry);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::size_t used_ = 0;
};

}  // namespace korvo
