/*
 * Converts a scalar Variant to another built-in type, returning an empty Variant when no
 * conversion exists or the value does not fit. Numeric sources are lifted into a Number (bool, Int
 * or double), which cast_number narrows to the target with rounding and range checks, or
 * number_text prints. String sources are parsed by from_string, which reuses the same Number path
 * for numeric targets. Other types convert only to String, plus UInt32 to StatusCode and back.
 */
#include "opcua/cast.h"

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "opcua/data_value.h"

namespace opcua {

namespace {

// An integer in the range of Int64 and UInt64 together, kept as sign and
// magnitude (a negative one is at least INT64_MIN). Portable where __int128
// is not (32-bit targets).
class Int {
 public:
  // From any integer type, implicitly as the built-in integers convert.
  template <std::integral T>
  Int(T v) : negative_(false), magnitude_(static_cast<std::uint64_t>(v)) {
    // For a negative value, the unsigned cast wraps and 0 minus it gives the absolute value.
    // Example: -5 becomes 2^64-5, then 5; INT64_MIN gives 2^63.
    if constexpr (std::is_signed_v<T>) {
      negative_ = v < 0;
      if (negative_) magnitude_ = 0 - magnitude_;
    }
  }

  bool negative() const { return negative_; }
  bool is_zero() const { return magnitude_ == 0; }
  // The value as an Int64 (negative ones) or a UInt64 (the others).
  std::int64_t as_int64() const { return static_cast<std::int64_t>(0 - magnitude_); }
  std::uint64_t as_uint64() const { return magnitude_; }

  // Example: Int(-129) fails for int8_t, and Int(200) fails for int8_t but fits uint8_t. No
  // negative value fits an unsigned type.
  template <class T>
  bool fits() const {
    if (negative_) {
      if constexpr (std::is_unsigned_v<T>) {
        return false;
      } else {
        return as_int64() >= std::numeric_limits<T>::min();
      }
    }
    return magnitude_ <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  }

  template <class T>
  T as() const {
    // For integer T, callers check fits first; for floating T the value is converted to the
    // nearest representable one.
    return negative_ ? static_cast<T>(as_int64()) : static_cast<T>(magnitude_);
  }

 private:
  bool negative_;
  std::uint64_t magnitude_;
};

// A numeric source value: exactly one of the three is set.
struct Number {
  std::optional<bool> boolean;
  std::optional<Int> integer;
  std::optional<double> real;
};

// nullopt for non-numeric types lets cast fall through to its switch on the source type. Each
// get_if is dereferenced, relying on type() matching the stored alternative.
std::optional<Number> number_of(const Variant& v) {
  Number n;
  switch (v.type()) {
    case BuiltinType::Boolean:
      n.boolean = *v.get_if<bool>();
      return n;
    case BuiltinType::SByte:
      n.integer = *v.get_if<std::int8_t>();
      return n;
    case BuiltinType::Byte:
      n.integer = *v.get_if<std::uint8_t>();
      return n;
    case BuiltinType::Int16:
      n.integer = *v.get_if<std::int16_t>();
      return n;
    case BuiltinType::UInt16:
      n.integer = *v.get_if<std::uint16_t>();
      return n;
    case BuiltinType::Int32:
      n.integer = *v.get_if<std::int32_t>();
      return n;
    case BuiltinType::UInt32:
      n.integer = *v.get_if<std::uint32_t>();
      return n;
    case BuiltinType::Int64:
      n.integer = *v.get_if<std::int64_t>();
      return n;
    case BuiltinType::UInt64:
      n.integer = *v.get_if<std::uint64_t>();
      return n;
    case BuiltinType::Float:
      n.real = *v.get_if<float>();
      return n;
    case BuiltinType::Double:
      n.real = *v.get_if<double>();
      return n;
    default:
      return std::nullopt;
  }
}

// Rounds half away from zero; nullopt for NaN, infinities and magnitudes no
// integer type holds.
std::optional<Int> round_real(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // std::round rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. -0.4 gives -0.0, which
  // is not below 0 and takes the uint64 path as 0.
  const double r = std::round(d);
  // The range [-2^63, 2^64) covers Int64 and UInt64 together, so both casts below are defined.
  // Example: 2e19 returns nullopt.
  if (r < -0x1p63 || r >= 0x1p64) return std::nullopt;
  if (r < 0) return Int(static_cast<std::int64_t>(r));
  return Int(static_cast<std::uint64_t>(r));
}

template <class T>
Variant integer_to(Int v) {
  // Out-of-range values give an empty Variant rather than saturating; 300 cast to Byte gives
  // nothing.
  if (!v.fits<T>()) return {};
  return Variant(v.as<T>());
}

template <class T>
Variant number_to(const Number& n) {
  if constexpr (std::is_same_v<T, bool>) {
    // Nonzero means true, and 0.0 or -0.0 means false. NaN has no truth value and gives an empty
    // Variant.
    if (n.integer) return Variant(!n.integer->is_zero());
    if (n.real) return std::isnan(*n.real) ? Variant() : Variant(*n.real != 0.0);
    return Variant(*n.boolean);
  } else if constexpr (std::is_integral_v<T>) {
    if (n.boolean) return Variant(static_cast<T>(*n.boolean ? 1 : 0));
    if (n.integer) return integer_to<T>(*n.integer);
    // Example: 255.4 becomes the Byte 255, while 255.5 rounds to 256 and gives an empty Variant.
    const auto r = round_real(*n.real);
    return r ? integer_to<T>(*r) : Variant();
  } else {
    if (n.boolean) return Variant(static_cast<T>(*n.boolean ? 1 : 0));
    // Large integers may lose precision here; UInt64 max becomes the nearest float.
    if (n.integer) return Variant(n.integer->as<T>());
    const double d = *n.real;
    if constexpr (std::is_same_v<T, float>) {
      // A finite double beyond the float range gives an empty Variant instead of infinity (1e39
      // fails), while infinities and NaN pass through unchanged.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return {};
    }
    return Variant(static_cast<T>(d));
  }
}

// std::from_chars rejects a leading '+', so one is dropped: "+5" becomes "5". "+-5" and a lone "+"
// are left intact and then fail to parse.
std::string_view trim_plus(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

// A minus sign selects Int64 parsing and anything else UInt64, covering [INT64_MIN, UINT64_MAX].
// The whole text must be consumed, so "12abc" and out-of-range values give nullopt.
std::optional<Int> parse_integer(std::string_view s) {
  s = trim_plus(s);
  if (s.empty()) return std::nullopt;
  if (s[0] == '-') {
    std::int64_t v;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  }
  std::uint64_t v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_real(std::string_view s) {
  s = trim_plus(s);
  if (s.empty()) return std::nullopt;
  double v;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only a is lowered, so b must already be lowercase ASCII.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Boolean targets take "true" or "false" in any case, or "1" or "0". Integer targets try integer
// text first, then real text: "2.6" gives 3 for Int32, and "1e2" gives 100. Float and Double
// targets skip integer parsing, so "5" is read as the double 5.0.
std::optional<Number> number_from_text(std::string_view s, BuiltinType target) {
  Number n;
  if (target == BuiltinType::Boolean) {
    if (equals_ignoring_case(s, "true") || s == "1") {
      n.boolean = true;
    } else if (equals_ignoring_case(s, "false") || s == "0") {
      n.boolean = false;
    } else {
      return std::nullopt;
    }
    return n;
  }
  if (target != BuiltinType::Float && target != BuiltinType::Double) {
    if (auto i = parse_integer(s)) {
      n.integer = *i;
      return n;
    }
  }
  if (auto d = parse_real(s)) {
    n.real = *d;
    return n;
  }
  return std::nullopt;
}

// Float sources are printed as float, so a stored 0.1f prints as "0.1" rather than the longer text
// of its double value.
std::string number_text(const Number& n, BuiltinType source) {
  if (n.boolean) return *n.boolean ? "true" : "false";
  if (n.integer) {
    if (n.integer->negative()) return fmt::format("{}", n.integer->as_int64());
    return fmt::format("{}", n.integer->as_uint64());
  }
  // The shortest text that reads back as the same value.
  if (source == BuiltinType::Float) return fmt::format("{}", static_cast<float>(*n.real));
  return fmt::format("{}", *n.real);
}

Variant cast_number(const Number& n, BuiltinType target) {
  switch (target) {
    case BuiltinType::Boolean:
      return number_to<bool>(n);
    case BuiltinType::SByte:
      return number_to<std::int8_t>(n);
    case BuiltinType::Byte:
      return number_to<std::uint8_t>(n);
    case BuiltinType::Int16:
      return number_to<std::int16_t>(n);
    case BuiltinType::UInt16:
      return number_to<std::uint16_t>(n);
    case BuiltinType::Int32:
      return number_to<std::int32_t>(n);
    case BuiltinType::UInt32:
      return number_to<std::uint32_t>(n);
    case BuiltinType::Int64:
      return number_to<std::int64_t>(n);
    case BuiltinType::UInt64:
      return number_to<std::uint64_t>(n);
    case BuiltinType::Float:
      return number_to<float>(n);
    case BuiltinType::Double:
      return number_to<double>(n);
    default:
      return {};
  }
}

// Every value from Boolean to Double counts as numeric, which relies on the eleven numeric types
// being numbered contiguously.
bool is_number_type(BuiltinType t) {
  return t >= BuiltinType::Boolean && t <= BuiltinType::Double;
}

Variant from_string(const String& s, BuiltinType target) {
  // A null String gives an empty Variant, while an empty one goes on to parsing.
  if (s.is_null()) return {};
  const std::string_view text = s.view();
  if (is_number_type(target)) {
    auto n = number_from_text(text, target);
    return n ? cast_number(*n, target) : Variant();
  }
  switch (target) {
    case BuiltinType::DateTime: {
      auto d = DateTime::parse(text);
      return d ? Variant(*d) : Variant();
    }
    case BuiltinType::Guid: {
      auto g = Guid::parse(text);
      return g ? Variant(*g) : Variant();
    }
    case BuiltinType::NodeId: {
      auto id = NodeId::parse(text);
      return id ? Variant(*id) : Variant();
    }
    case BuiltinType::LocalizedText:
      // The whole string becomes the text.
      return Variant(LocalizedText(s));
    case BuiltinType::QualifiedName: {
      const auto colon = text.find(':');
      // "2:Name" gives namespace 2 and name "Name". ":x", "a:b" and a prefix too large for uint16
      // fall back to namespace 0 with the whole text as name.
      if (colon != std::string_view::npos && colon > 0) {
        std::uint16_t ns;
        auto [end, ec] = std::from_chars(text.data(), text.data() + colon, ns);
        if (ec == std::errc() && end == text.data() + colon) {
          return Variant(QualifiedName(ns, String(text.substr(colon + 1))));
        }
      }
      return Variant(QualifiedName(0, s));
    }
    default:
      return {};
  }
}

}  // namespace

Variant cast(const Variant& value, BuiltinType target) {
  // Arrays and other non-scalars are never converted.
  if (!value.is_scalar()) return {};
  const BuiltinType source = value.type();
  // Same-type casts return the value unchanged, even NaN or null.
  if (source == target) return value;
  if (auto n = number_of(value)) {
    if (is_number_type(target)) return cast_number(*n, target);
    if (target == BuiltinType::String) return Variant(String(number_text(*n, source)));
    // StatusCode is reachable only from UInt32; other numeric sources give an empty Variant.
    if (target == BuiltinType::StatusCode && source == BuiltinType::UInt32) {
      return Variant(StatusCode(*value.get_if<std::uint32_t>()));
    }
    return {};
  }
  switch (source) {
    case BuiltinType::String:
      return from_string(*value.get_if<String>(), target);
    case BuiltinType::DateTime:
      if (target == BuiltinType::String)
        return Variant(String(value.get_if<DateTime>()->to_string()));
      return {};
    case BuiltinType::Guid:
      if (target == BuiltinType::String) return Variant(String(value.get_if<Guid>()->to_string()));
      return {};
    case BuiltinType::NodeId:
      if (target == BuiltinType::String)
        return Variant(String(value.get_if<NodeId>()->to_string()));
      return {};
    case BuiltinType::ExpandedNodeId:
      if (target == BuiltinType::String) {
        return Variant(String(value.get_if<ExpandedNodeId>()->to_string()));
      }
      return {};
    case BuiltinType::LocalizedText:
      // Only the text is kept, and the locale is dropped.
      if (target == BuiltinType::String) return Variant(value.get_if<LocalizedText>()->text);
      return {};
    case BuiltinType::QualifiedName:
      if (target == BuiltinType::String) {
        return Variant(String(value.get_if<QualifiedName>()->to_string()));
      }
      return {};
    case BuiltinType::StatusCode:
      // The reverse direction is likewise limited to UInt32.
      if (target == BuiltinType::UInt32) return Variant(value.get_if<StatusCode>()->code());
      return {};
    default:
      return {};
  }
}

}  // namespace opcua
