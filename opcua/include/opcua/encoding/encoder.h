#pragma once

// OPC UA binary encoding (Part 6, 5.2). The Encoder appends to a growing
// buffer; `write` takes any built-in type, any enumeration (as Int32), a
// std::vector of an encodable type (as an array) and any structure declared
// with OPCUA_STRUCT (see structure.h).

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "opcua/data_value.h"
#include "opcua/diagnostic_info.h"
#include "opcua/extension_object.h"
#include "opcua/variant.h"

namespace opcua {

static_assert(std::endian::native == std::endian::little,
              "the binary codec copies little-endian values as they are in memory");

namespace detail {
template <class T>
concept HasFields = requires {
  T::fields();
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
}  // namespace detail

class Encoder {
 public:
  Encoder() = default;
  // Appends after the content of `buffer` (e.g. a header written later).
  explicit Encoder(std::vector<std::uint8_t> buffer)
      : buf_(std::move(buffer)), size_(buf_.size()) {}

  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return buf_.data(); }
  std::span<const std::uint8_t> bytes() const { return {buf_.data(), size_}; }
  // Hands the encoded bytes over; the encoder is empty afterwards.
  std::vector<std::uint8_t> take() {
    buf_.resize(size_);
    size_ = 0;
    return std::move(buf_);
  }
  // Starts over, keeping the buffer for reuse.
  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (buf_.size() < size_ + n) buf_.resize(size_ + n);
  }

  void write_raw(const void* p, std::size_t n) {
    ensure(n);
    if (n) std::memcpy(buf_.data() + size_, p, n);
    size_ += n;
  }
  template <class T>
  requires std::is_arithmetic_v<T>
  void write_scalar(T v) {
    ensure(sizeof(T));
    std::memcpy(buf_.data() + size_, &v, sizeof(T));
    size_ += sizeof(T);
  }
  // Space for a UInt32 filled in later by patch_u32 (e.g. a body length).
  std::size_t reserve_u32() {
    const std::size_t at = size_;
    write_scalar<std::uint32_t>(0);
    return at;
  }
  void patch_u32(std::size_t at, std::uint32_t v) { std::memcpy(buf_.data() + at, &v, 4); }

  void write(bool v) { write_scalar<std::uint8_t>(v ? 1 : 0); }
  void write(const String& v);
  void write(const ByteString& v);
  void write(const XmlElement& v) { write(v.text()); }
  void write(DateTime v) { write_scalar(v.ticks()); }
  void write(const Guid& v);
  void write(const NodeId& v);
  void write(const ExpandedNodeId& v);
  void write(StatusCode v) { write_scalar(v.code()); }
  void write(const QualifiedName& v);
  void write(const LocalizedText& v);
  void write(const ExtensionObject& v);
  void write(const DataValue& v);
  void write(const Variant& v);
  void write(const DiagnosticInfo& v);

  template <class T>
  void write(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      write_scalar<std::uint8_t>(v ? 1 : 0);
    } else if constexpr (std::is_arithmetic_v<T>) {
      write_scalar(v);
    } else if constexpr (std::is_enum_v<T>) {
      write_scalar(static_cast<std::int32_t>(v));
    } else if constexpr (detail::IsVector<T>::value) {
      write_array(std::span<const typename T::value_type>(v));
    } else if constexpr (detail::HasFields<T>) {
      std::apply([&](auto... member) { (write(v.*member), ...); }, T::fields());
    } else {
      static_assert(sizeof(T) == 0, "not an encodable type");
    }
  }
  // std::vector<bool> has no span.
  void write(const std::vector<bool>& v) {
    write_scalar(static_cast<std::int32_t>(v.size()));
    for (bool b : v) write(b);
  }

  template <class T>
  void write_array(std::span<const T> values) {
    write_scalar(static_cast<std::int32_t>(values.size()));
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      write_raw(values.data(), values.size_bytes());
    } else {
      for (const T& e : values) write(e);
    }
  }

 private:
  void ensure(std::size_t n) {
    if (buf_.size() - size_ < n) grow(n);
  }
  void grow(std::size_t n);
  void write_length_prefixed(const void* p, std::size_t n, bool null);

  std::vector<std::uint8_t> buf_;
  std::size_t size_ = 0;
};

// Encodes one value into a fresh buffer.
template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  Encoder e;
  e.write(value);
  return e.take();
}

}  // namespace opcua
