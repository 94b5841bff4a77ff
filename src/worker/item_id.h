#pragma once

// A DA item id as the worker keeps it: one heap copy of the text, shared
// by the item table's key and every monitored item that names the id. A
// monitored item may outlive the item's record (idle expiry deletes records
// that only disabled monitored items name), so the text is counted rather
// than owned by the record. The count is not atomic: ids live and die on
// the worker thread only (one made elsewhere is handed over with a request
// and not kept by its maker).
//
// The text may also be borrowed: when another part of the process keeps
// the same text for as long as some object lives (the UA side's cache of
// browsed ids), the id holds that object instead of a copy. A subscribed
// item's id of 200 characters then costs its record a small block instead
// of a second copy of the text.

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "opcua/record_pool.h"

namespace korvo {

class ItemId {
 public:
  ItemId() = default;
  explicit ItemId(std::string_view text) {
    check_size(text);
    void* memory = ::operator new(sizeof(Block) + text.size());
    block_ = new (memory) Block{1, static_cast<std::uint32_t>(text.size())};
    if (!text.empty()) std::memcpy(block_->inline_text(), text.data(), text.size());
  }
  // Borrows `text`, which must stay unchanged while `keeper` lives.
  ItemId(std::string_view text, std::shared_ptr<const void> keeper) {
    check_size(text);
    auto* borrowed = new (borrowed_pool().take()) Borrowed{
        {1, static_cast<std::uint32_t>(text.size()) | kBorrowed}, text.data(), std::move(keeper)};
    block_ = &borrowed->head;
  }
  ItemId(const ItemId& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) ++block_->refs;
  }
  ItemId(ItemId&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  ItemId& operator=(ItemId other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~ItemId() {
    if (block_ == nullptr || --block_->refs != 0) return;
    if (block_->borrowed()) {
      auto* borrowed = reinterpret_cast<Borrowed*>(block_);
      borrowed->~Borrowed();
      borrowed_pool().give(borrowed);
    } else {
      ::operator delete(block_);
    }
  }

  std::string_view view() const {
    if (block_ == nullptr) return {};
    const char* text = block_->borrowed() ? reinterpret_cast<const Borrowed*>(block_)->text
                                          : block_->inline_text();
    return {text, block_->size & ~kBorrowed};
  }
  // For a prefetch hint: where the size (and an own text's start) is kept,
  // without reading it.
  const void* head_address() const { return block_; }
  // Whether the text is borrowed rather than copied.
  bool borrowed() const { return block_ != nullptr && block_->borrowed(); }
  operator std::string_view() const { return view(); }  // NOLINT: used as text everywhere
  std::string str() const { return std::string(view()); }
  // How many holders share the text (tests look at the sharing).
  std::uint32_t use_count() const { return block_ == nullptr ? 0 : block_->refs; }

  friend bool operator==(const ItemId& a, const ItemId& b) {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator==(const ItemId& a, std::string_view b) { return a.view() == b; }

 private:
  // The size's top bit marks a borrowed text.
  static constexpr std::uint32_t kBorrowed = 0x80000000u;
  struct Block {
    std::uint32_t refs;
    std::uint32_t size;
    bool borrowed() const { return (size & kBorrowed) != 0; }
    char* inline_text() { return reinterpret_cast<char*>(this + 1); }
    const char* inline_text() const { return reinterpret_cast<const char*>(this + 1); }
  };
  // The first member's address is the struct's: a Block* converts back.
  struct Borrowed {
    Block head;
    const char* text;
    std::shared_ptr<const void> keeper;
  };
  static_assert(std::is_standard_layout_v<Borrowed>);
  // Borrowed blocks are made by the thousand for a large subscribe, between
  // the request's temporaries: pooled, they leave no holes among those.
  static opcua::RecordPool& borrowed_pool() {
    return opcua::RecordPool::shared<sizeof(Borrowed), alignof(Borrowed)>();
  }
  static void check_size(std::string_view text) {
    if (text.size() >= kBorrowed) throw std::length_error("item id too long");
  }
  Block* block_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const ItemId& id);

}  // namespace korvo

template <>
struct fmt::formatter<korvo::ItemId> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const korvo::ItemId& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.view(), ctx);
  }
};
