#pragma once

// Declaring a structure once. Inside the struct, after its members:
//
//   struct ReadValueId {
//     NodeId node_id;
//     std::uint32_t attribute_id = 13;
//     String index_range;
//     QualifiedName data_encoding;
//     OPCUA_STRUCT(ReadValueId, node_id, attribute_id, index_range, data_encoding)
//   };
//
// gives the field list in encoding order (which the one generic codec of
// Encoder::write / Decoder::read walks), the standard name, the DataType id
// and the DefaultBinary encoding id (looked up in opcua/ns0_ids.h under the
// same name) and equality (Float and Double fields compare bit for bit, as
// in Variant, so that an unchanged NaN equals itself). `struct_type<T>()` is its codec entry for
// ExtensionObject bodies; types listed in the registry (registry.cpp) are
// decoded when they arrive in an ExtensionObject or as a message.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>

#include "opcua/encoding/decoder.h"
#include "opcua/encoding/encoder.h"
#include "opcua/ns0_ids.h"

#define OPCUA_DETAIL_EXPAND(x) x
#define OPCUA_DETAIL_MP1(T, a) &T::a
#define OPCUA_DETAIL_MP2(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP1(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP3(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP2(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP4(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP3(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP5(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP4(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP6(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP5(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP7(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP6(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP8(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP7(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP9(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP8(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP10(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP9(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP11(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP10(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP12(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP11(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP13(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP12(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP14(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP13(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP15(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP14(T, __VA_ARGS__))
#define OPCUA_DETAIL_MP16(T, a, ...) &T::a, OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_MP15(T, __VA_ARGS__))
#define OPCUA_DETAIL_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, \
                          NAME, ...)                                                             \
  NAME
#define OPCUA_DETAIL_MEMBERS(T, ...)                                                               \
  OPCUA_DETAIL_EXPAND(OPCUA_DETAIL_PICK(                                                           \
      __VA_ARGS__, OPCUA_DETAIL_MP16, OPCUA_DETAIL_MP15, OPCUA_DETAIL_MP14, OPCUA_DETAIL_MP13,     \
      OPCUA_DETAIL_MP12, OPCUA_DETAIL_MP11, OPCUA_DETAIL_MP10, OPCUA_DETAIL_MP9, OPCUA_DETAIL_MP8, \
      OPCUA_DETAIL_MP7, OPCUA_DETAIL_MP6, OPCUA_DETAIL_MP5, OPCUA_DETAIL_MP4, OPCUA_DETAIL_MP3,    \
      OPCUA_DETAIL_MP2, OPCUA_DETAIL_MP1)(T, __VA_ARGS__))

#define OPCUA_STRUCT(T, ...)                                                                   \
  static constexpr std::string_view kName = #T;                                                \
  static constexpr std::uint32_t kTypeId = ::opcua::ns0::T;                                    \
  static constexpr std::uint32_t kBinaryEncodingId = ::opcua::ns0::T##_Encoding_DefaultBinary; \
  static constexpr auto fields() {                                                             \
    return std::make_tuple(OPCUA_DETAIL_MEMBERS(T, __VA_ARGS__));                              \
  }                                                                                            \
  friend bool operator==(const T& a, const T& b) {                                             \
    return ::opcua::detail::fields_equal(a, b);                                                \
  }

namespace opcua {

namespace detail {
template <class T>
bool same_value(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  } else {
    return a == b;
  }
}
template <class T>
bool fields_equal(const T& a, const T& b) {
  return std::apply([&](auto... member) { return (same_value(a.*member, b.*member) && ...); },
                    T::fields());
}

template <class T>
void encode_erased(Encoder& e, const void* v) {
  e.write(*static_cast<const T*>(v));
}
template <class T>
std::shared_ptr<const void> decode_erased(Decoder& d) {
  auto v = std::make_shared<T>();
  d.read(*v);
  return v;
}
template <class T>
bool equal_erased(const void* a, const void* b) {
  return *static_cast<const T*>(a) == *static_cast<const T*>(b);
}
template <class T>
inline constexpr StructType kStructType{T::kName,          T::kTypeId,        T::kBinaryEncodingId,
                                        &encode_erased<T>, &decode_erased<T>, &equal_erased<T>};
}  // namespace detail

template <class T>
const StructType& struct_type() {
  return detail::kStructType<T>;
}

// An ExtensionObject holding `value` decoded.
template <class T>
ExtensionObject make_extension_object(T value) {
  return ExtensionObject::decoded(struct_type<T>(), std::make_shared<const T>(std::move(value)));
}

// The registered structure whose DefaultBinary encoding id (namespace 0) is
// `encoding_id`, or null.
const StructType* find_struct_type(std::uint32_t encoding_id);
// Every registered structure.
std::span<const StructType* const> registered_struct_types();

// A service message body: the encoding id of the structure followed by it
// (Part 6, 7.1.2).
template <class T>
void encode_message(Encoder& e, const T& message) {
  e.write(NodeId(0, T::kBinaryEncodingId));
  e.write(message);
}

struct DecodedMessage {
  NodeId type_id;                    // the encoding id that was sent
  const StructType* type = nullptr;  // null when not a registered structure
  std::shared_ptr<const void> body;  // set when type is
  std::size_t body_offset = 0;       // where the structure starts in the data

  template <class T>
  const T* get() const {
    return type == &struct_type<T>() ? static_cast<const T*>(body.get()) : nullptr;
  }
};

// Decodes a message body. An unregistered type id is not an error: `type`
// stays null and the body is not decoded (the caller answers it, e.g. with
// BadServiceUnsupported after reading the RequestHeader at `body_offset`).
StatusCode decode_message(std::span<const std::uint8_t> data, DecodedMessage& out,
                          const DecodeLimits& limits = {});

}  // namespace opcua
