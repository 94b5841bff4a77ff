#pragma once

// OPC UA Variant (Part 6, 5.2.2.16): empty, a scalar of one of the 25
// built-in types, or an array of one element type with optional array
// dimensions. Values are immutable once built: small scalars (Boolean to
// Double, DateTime, StatusCode) are stored inline and everything else in
// shared storage, so copying a variant never copies its content.
//
// Equality compares type, dimensions and elements; Float and Double compare
// bit for bit, so an unchanged NaN equals itself and -0.0 differs from 0.0.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "opcua/builtin_type.h"
#include "opcua/datetime.h"
#include "opcua/diagnostic_info.h"
#include "opcua/extension_object.h"
#include "opcua/guid.h"
#include "opcua/node_id.h"
#include "opcua/qualified_name.h"
#include "opcua/result.h"
#include "opcua/status_code.h"
#include "opcua/ua_string.h"

namespace opcua {

struct DataValue;
class Variant;

namespace detail {

template <class T>
struct TypeOf {
  static constexpr bool known = false;
};
#define OPCUA_DETAIL_TYPE_OF(T, BT, INLINE)              \
  template <>                                            \
  struct TypeOf<T> {                                     \
    static constexpr bool known = true;                  \
    static constexpr BuiltinType type = BuiltinType::BT; \
    static constexpr bool stored_inline = INLINE;        \
  };
OPCUA_DETAIL_TYPE_OF(bool, Boolean, true)
OPCUA_DETAIL_TYPE_OF(std::int8_t, SByte, true)
OPCUA_DETAIL_TYPE_OF(std::uint8_t, Byte, true)
OPCUA_DETAIL_TYPE_OF(std::int16_t, Int16, true)
OPCUA_DETAIL_TYPE_OF(std::uint16_t, UInt16, true)
OPCUA_DETAIL_TYPE_OF(std::int32_t, Int32, true)
OPCUA_DETAIL_TYPE_OF(std::uint32_t, UInt32, true)
OPCUA_DETAIL_TYPE_OF(std::int64_t, Int64, true)
OPCUA_DETAIL_TYPE_OF(std::uint64_t, UInt64, true)
OPCUA_DETAIL_TYPE_OF(float, Float, true)
OPCUA_DETAIL_TYPE_OF(double, Double, true)
OPCUA_DETAIL_TYPE_OF(String, String, false)
OPCUA_DETAIL_TYPE_OF(DateTime, DateTime, true)
OPCUA_DETAIL_TYPE_OF(Guid, Guid, false)
OPCUA_DETAIL_TYPE_OF(ByteString, ByteString, false)
OPCUA_DETAIL_TYPE_OF(XmlElement, XmlElement, false)
OPCUA_DETAIL_TYPE_OF(NodeId, NodeId, false)
OPCUA_DETAIL_TYPE_OF(ExpandedNodeId, ExpandedNodeId, false)
OPCUA_DETAIL_TYPE_OF(StatusCode, StatusCode, true)
OPCUA_DETAIL_TYPE_OF(QualifiedName, QualifiedName, false)
OPCUA_DETAIL_TYPE_OF(LocalizedText, LocalizedText, false)
OPCUA_DETAIL_TYPE_OF(ExtensionObject, ExtensionObject, false)
OPCUA_DETAIL_TYPE_OF(DataValue, DataValue, false)
OPCUA_DETAIL_TYPE_OF(Variant, Variant, false)
OPCUA_DETAIL_TYPE_OF(DiagnosticInfo, DiagnosticInfo, false)
#undef OPCUA_DETAIL_TYPE_OF

// Array storage. Boolean arrays use a plain bool array (std::vector<bool>
// cannot hand out a span).
template <class T>
struct ArrayData {
  std::vector<T> values;
  std::vector<std::uint32_t> dimensions;
  std::span<const T> span() const { return values; }
};
template <>
struct ArrayData<bool> {
  std::unique_ptr<bool[]> values;
  std::size_t size = 0;
  std::vector<std::uint32_t> dimensions;
  std::span<const bool> span() const { return {values.get(), size}; }
};

// Checks dimensions against an element count; empty text when they fit.
std::string check_dimensions(const std::vector<std::uint32_t>& dimensions, std::size_t count);

std::shared_ptr<const void> make_data_value(DataValue&& value);

}  // namespace detail

// A C++ type that is one of the built-in types (bool, the fixed-width
// integers, float, double, String, DateTime, ... DiagnosticInfo, Variant).
template <class T>
concept BuiltinValue = detail::TypeOf<T>::known;
// Every built-in type except Variant (a Variant scalar never holds a Variant).
template <class T>
concept ScalarValue = BuiltinValue<T> && !std::is_same_v<T, Variant>;

template <BuiltinValue T>
constexpr BuiltinType builtin_type_of() {
  return detail::TypeOf<T>::type;
}

class Variant {
 public:
  Variant() = default;  // empty

  // A scalar. The type is the C++ type's built-in type, exactly: int32_t is
  // Int32, uint8_t is Byte, and so on.
  template <ScalarValue T>
  Variant(T value) : type_(detail::TypeOf<T>::type), kind_(Kind::Scalar) {
    if constexpr (detail::TypeOf<T>::stored_inline) {
      small_.set(value);
    } else if constexpr (std::is_same_v<T, DataValue>) {
      heap_ = detail::make_data_value(std::move(value));
    } else {
      heap_ = std::make_shared<const T>(std::move(value));
    }
  }
  Variant(const char* text) : Variant(String(text)) {}
  Variant(std::string text) : Variant(String(std::move(text))) {}
  Variant(std::string_view text) : Variant(String(text)) {}

  // A one-dimensional array without array dimensions; may be empty.
  template <BuiltinValue T>
  static Variant array(std::vector<T> values) {
    Variant v;
    v.type_ = detail::TypeOf<T>::type;
    v.kind_ = Kind::Array;
    v.heap_ = make_array_data(std::move(values), {});
    return v;
  }
  // An array with array dimensions (the last dimension varies fastest, as in
  // the binary encoding); their product must equal the number of values.
  template <BuiltinValue T>
  static Result<Variant> array(std::vector<T> values, std::vector<std::uint32_t> dimensions) {
    std::string problem = detail::check_dimensions(dimensions, values.size());
    if (!problem.empty()) return Error{std::move(problem)};
    Variant v;
    v.type_ = detail::TypeOf<T>::type;
    v.kind_ = Kind::Array;
    v.heap_ = make_array_data(std::move(values), std::move(dimensions));
    return v;
  }
  // Builds an array of `element_type` from scalar variants: each element must
  // be a scalar of that type, except for element type Variant, whose elements
  // may be anything (empty variants included). The dimensions, when given,
  // must fit the element count. Fails with a text, never throws.
  static Result<Variant> build_array(BuiltinType element_type, std::vector<Variant> elements,
                                     std::vector<std::uint32_t> dimensions = {});

  bool is_empty() const { return kind_ == Kind::Empty; }
  bool is_scalar() const { return kind_ == Kind::Scalar; }
  bool is_array() const { return kind_ == Kind::Array; }
  // The scalar's type or the array's element type; Null when empty.
  BuiltinType type() const { return type_; }
  std::string_view type_name() const { return builtin_type_name(type_); }

  // The scalar when it is exactly a T, else null.
  template <ScalarValue T>
  const T* get_if() const {
    if (kind_ != Kind::Scalar || type_ != detail::TypeOf<T>::type) return nullptr;
    if constexpr (detail::TypeOf<T>::stored_inline) {
      return small_.get<T>();
    } else {
      return static_cast<const T*>(heap_.get());
    }
  }
  // The elements when this is an array of T, else an empty span.
  template <BuiltinValue T>
  std::span<const T> array_values() const {
    if (kind_ != Kind::Array || type_ != detail::TypeOf<T>::type) return {};
    return static_cast<const detail::ArrayData<T>*>(heap_.get())->span();
  }
  // For the codec: the bytes of a scalar stored inline (Boolean to Double,
  // DateTime, StatusCode), which are its little-endian binary encoding.
  const void* inline_scalar_bytes() const { return &small_; }
  // For a prefetch hint only: an address on the line that holds the count
  // of a shared value's owners, which a copy of this Variant increments.
  // Both libstdc++ and MSVC keep that count just before a value made by
  // make_shared. Null when nothing is shared.
  const void* shared_count_hint() const {
    return heap_ ? static_cast<const char*>(heap_.get()) - sizeof(long) : nullptr;
  }

  // Number of elements (0 unless an array).
  std::size_t array_length() const;
  // The array dimensions; empty when none are attached (or not an array).
  std::span<const std::uint32_t> dimensions() const;
  // Element i as a variant (a scalar, or for Variant arrays the element
  // itself); empty when out of range.
  Variant element(std::size_t i) const;

  // "Empty", "Scalar(Int32)" or "Array(Int32, [3, 2])" (the dimensions, or
  // the length when none are attached).
  std::string describe() const;
  // Diagnostic form: the type name followed by its content in parentheses,
  // "Int32(5)", "String(abc)", "Guid(...)"; arrays as
  // "Array(Int32, [3]){1, 2, 3}"; "Empty" for the empty variant.
  std::string to_string() const;
  // Only the content of a scalar, as in to_string() between the parentheses.
  std::string content_text() const;

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  enum class Kind : std::uint8_t { Empty, Scalar, Array };

  union Small {
    Small() : u64(0) {}
    std::uint64_t u64;
    bool b;
    std::int8_t i8;
    std::uint8_t u8;
    std::int16_t i16;
    std::uint16_t u16;
    std::int32_t i32;
    std::uint32_t u32;
    std::int64_t i64;
    float f;
    double d;
    DateTime dt;
    StatusCode sc;

    template <class T>
    void set(T v) {
      if constexpr (std::is_same_v<T, bool>)
        b = v;
      else if constexpr (std::is_same_v<T, std::int8_t>)
        i8 = v;
      else if constexpr (std::is_same_v<T, std::uint8_t>)
        u8 = v;
      else if constexpr (std::is_same_v<T, std::int16_t>)
        i16 = v;
      else if constexpr (std::is_same_v<T, std::uint16_t>)
        u16 = v;
      else if constexpr (std::is_same_v<T, std::int32_t>)
        i32 = v;
      else if constexpr (std::is_same_v<T, std::uint32_t>)
        u32 = v;
      else if constexpr (std::is_same_v<T, std::int64_t>)
        i64 = v;
      else if constexpr (std::is_same_v<T, std::uint64_t>)
        u64 = v;
      else if constexpr (std::is_same_v<T, float>)
        f = v;
      else if constexpr (std::is_same_v<T, double>)
        d = v;
      else if constexpr (std::is_same_v<T, DateTime>)
        dt = v;
      else
        sc = v;
    }
    template <class T>
    const T* get() const {
      if constexpr (std::is_same_v<T, bool>)
        return &b;
      else if constexpr (std::is_same_v<T, std::int8_t>)
        return &i8;
      else if constexpr (std::is_same_v<T, std::uint8_t>)
        return &u8;
      else if constexpr (std::is_same_v<T, std::int16_t>)
        return &i16;
      else if constexpr (std::is_same_v<T, std::uint16_t>)
        return &u16;
      else if constexpr (std::is_same_v<T, std::int32_t>)
        return &i32;
      else if constexpr (std::is_same_v<T, std::uint32_t>)
        return &u32;
      else if constexpr (std::is_same_v<T, std::int64_t>)
        return &i64;
      else if constexpr (std::is_same_v<T, std::uint64_t>)
        return &u64;
      else if constexpr (std::is_same_v<T, float>)
        return &f;
      else if constexpr (std::is_same_v<T, double>)
        return &d;
      else if constexpr (std::is_same_v<T, DateTime>)
        return &dt;
      else
        return &sc;
    }
  };

  template <class T>
  static std::shared_ptr<const void> make_array_data(std::vector<T>&& values,
                                                     std::vector<std::uint32_t>&& dimensions) {
    if constexpr (std::is_same_v<T, bool>) {
      auto data = std::make_shared<detail::ArrayData<bool>>();
      data->size = values.size();
      data->values = std::make_unique<bool[]>(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) data->values[i] = values[i];
      data->dimensions = std::move(dimensions);
      return data;
    } else {
      return std::make_shared<const detail::ArrayData<T>>(
          detail::ArrayData<T>{std::move(values), std::move(dimensions)});
    }
  }

  BuiltinType type_ = BuiltinType::Null;
  Kind kind_ = Kind::Empty;
  Small small_;
  std::shared_ptr<const void> heap_;
};

}  // namespace opcua
