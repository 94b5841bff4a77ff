#pragma once

// A DA item id as the worker keeps it: one heap copy of the text, shared
// by the item table's key and every monitored item that names the id. A
// monitored item may outlive the item's record (idle expiry deletes records
// that only disabled monitored items name), so the text is counted rather
// than owned by the record. The count is not atomic: ids live and die on
// the worker thread only.

#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvo {

class ItemId {
 public:
  ItemId() = default;
  explicit ItemId(std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::length_error("item id too long");
    void* memory = ::operator new(sizeof(Block) + text.size());
    block_ = new (memory) Block{1, static_cast<std::uint32_t>(text.size())};
    if (!text.empty()) std::memcpy(block_->text(), text.data(), text.size());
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
    if (block_ != nullptr && --block_->refs == 0) ::operator delete(block_);
  }

  std::string_view view() const {
    return block_ == nullptr ? std::string_view() : std::string_view(block_->text(), block_->size);
  }
  operator std::string_view() const { return view(); }  // NOLINT: used as text everywhere
  std::string str() const { return std::string(view()); }
  // How many holders share the text (tests look at the sharing).
  std::uint32_t use_count() const { return block_ == nullptr ? 0 : block_->refs; }

  friend bool operator==(const ItemId& a, const ItemId& b) {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator==(const ItemId& a, std::string_view b) { return a.view() == b; }

 private:
  struct Block {
    std::uint32_t refs;
    std::uint32_t size;
    char* text() { return reinterpret_cast<char*>(this + 1); }
  };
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
