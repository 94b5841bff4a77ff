#include "opcua/variant.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "opcua/data_value.h"
#include "type_dispatch.h"

namespace opcua {

namespace detail {

std::string check_dimensions(const std::vector<std::uint32_t>& dimensions, std::size_t count) {
  if (dimensions.empty()) return {};
  // Cut short once past the count (or past 64 bits), so that no product
  // wraps around to a matching value.
  std::uint64_t product = 1;
  bool past_count = false;
  if (std::find(dimensions.begin(), dimensions.end(), 0u) != dimensions.end()) {
    product = 0;
  } else {
    for (auto d : dimensions) {
      past_count = __builtin_mul_overflow(product, d, &product) || product > count;
      if (past_count) break;
    }
  }
  if (past_count || product != count) {
    return fmt::format("array dimensions [{}] do not match {} elements",
                       fmt::join(dimensions, ", "), count);
  }
  return {};
}

std::shared_ptr<const void> make_data_value(DataValue&& value) {
  return std::make_shared<const DataValue>(std::move(value));
}

}  // namespace detail

namespace {

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else {
    return a == b;
  }
}

template <class T>
bool same_span(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size()) return false;
  if constexpr (std::is_arithmetic_v<T>) {
    return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
  } else {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string out = "0x";
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string text_of(bool v) {
  return v ? "true" : "false";
}
template <class T>
requires std::is_integral_v<T> std::string text_of(T v) {
  return fmt::format("{}", +v);
}
std::string text_of(float v) {
  return fmt::format("{}", v);
}
std::string text_of(double v) {
  return fmt::format("{}", v);
}
std::string text_of(const String& v) {
  return v.is_null() ? "null" : std::string(v.view());
}
std::string text_of(DateTime v) {
  return v.to_string();
}
std::string text_of(const Guid& v) {
  return v.to_string();
}
std::string text_of(const ByteString& v) {
  return v.is_null() ? "null" : hex_bytes(v.bytes());
}
std::string text_of(const XmlElement& v) {
  return text_of(v.text());
}
std::string text_of(const NodeId& v) {
  return v.to_string();
}
std::string text_of(const ExpandedNodeId& v) {
  return v.to_string();
}
std::string text_of(StatusCode v) {
  return v.to_string();
}
std::string text_of(const QualifiedName& v) {
  return v.to_string();
}
std::string text_of(const LocalizedText& v) {
  if (v.locale.is_null()) return text_of(v.text);
  return fmt::format("{}:{}", v.locale.view(), text_of(v.text));
}
std::string text_of(const ExtensionObject& v) {
  if (v.is_decoded()) return fmt::format("{} {}", v.decoded_type()->name, v.type_id().to_string());
  switch (v.encoding()) {
    case ExtensionObject::Encoding::None:
      return fmt::format("{}, no body", v.type_id().to_string());
    case ExtensionObject::Encoding::ByteString:
      return fmt::format("{}, {} bytes", v.type_id().to_string(), v.body().size());
    case ExtensionObject::Encoding::Xml:
      return fmt::format("{}, xml {}", v.type_id().to_string(), text_of(v.xml_body().text()));
  }
  return {};
}
std::string text_of(const Variant& v) {
  return v.to_string();
}
std::string text_of(const DataValue& v) {
  std::string out = v.value ? v.value->to_string() : "no value";
  if (v.status) out += ", " + v.status->to_string();
  if (v.source_timestamp) out += ", source " + v.source_timestamp->to_string();
  if (v.server_timestamp) out += ", server " + v.server_timestamp->to_string();
  return out;
}
std::string text_of(const DiagnosticInfo& v) {
  std::string out;
  auto add = [&](std::string_view name, const std::string& value) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}={}", name, value);
  };
  if (v.symbolic_id) add("symbolicId", std::to_string(*v.symbolic_id));
  if (v.namespace_uri) add("namespaceUri", std::to_string(*v.namespace_uri));
  if (v.localized_text) add("localizedText", std::to_string(*v.localized_text));
  if (v.locale) add("locale", std::to_string(*v.locale));
  if (v.additional_info) add("additionalInfo", text_of(*v.additional_info));
  if (v.inner_status_code) add("innerStatusCode", v.inner_status_code->to_string());
  if (v.inner_diagnostic_info) add("inner", "(" + text_of(*v.inner_diagnostic_info) + ")");
  return out;
}

}  // namespace

Result<Variant> Variant::build_array(BuiltinType element_type, std::vector<Variant> elements,
                                     std::vector<std::uint32_t> dimensions) {
  if (!is_builtin_type(static_cast<std::uint8_t>(element_type))) {
    return Error{fmt::format("{} is not an array element type", builtin_type_name(element_type))};
  }
  if (element_type == BuiltinType::Variant) {
    return array(std::move(elements), std::move(dimensions));
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Variant& e = elements[i];
    if (!e.is_scalar() || e.type() != element_type) {
      return Error{fmt::format("element {} is {}, not a {} scalar", i, e.describe(),
                               builtin_type_name(element_type))};
    }
  }
  return detail::with_type(element_type, [&](auto tag) -> Result<Variant> {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, Variant>) {
      return Error{"unreachable"};
    } else {
      std::vector<T> values;
      values.reserve(elements.size());
      for (const Variant& e : elements) values.push_back(*e.get_if<T>());
      return array(std::move(values), std::move(dimensions));
    }
  });
}

std::size_t Variant::array_length() const {
  if (kind_ != Kind::Array) return 0;
  return detail::with_type(type_, [&](auto tag) -> std::size_t {
    using T = typename decltype(tag)::type;
    return static_cast<const detail::ArrayData<T>*>(heap_.get())->span().size();
  });
}

std::span<const std::uint32_t> Variant::dimensions() const {
  if (kind_ != Kind::Array) return {};
  return detail::with_type(type_, [&](auto tag) -> std::span<const std::uint32_t> {
    using T = typename decltype(tag)::type;
    return static_cast<const detail::ArrayData<T>*>(heap_.get())->dimensions;
  });
}

Variant Variant::element(std::size_t i) const {
  if (kind_ != Kind::Array) return {};
  return detail::with_type(type_, [&](auto tag) -> Variant {
    using T = typename decltype(tag)::type;
    const auto values = array_values<T>();
    if (i >= values.size()) return {};
    return Variant(values[i]);
  });
}

std::string Variant::describe() const {
  switch (kind_) {
    case Kind::Empty:
      return "Empty";
    case Kind::Scalar:
      return fmt::format("Scalar({})", type_name());
    case Kind::Array: {
      const auto dims = dimensions();
      if (dims.empty()) return fmt::format("Array({}, [{}])", type_name(), array_length());
      return fmt::format("Array({}, [{}])", type_name(), fmt::join(dims, ", "));
    }
  }
  return {};
}

std::string Variant::content_text() const {
  if (kind_ != Kind::Scalar) return {};
  return detail::with_type(type_, [&](auto tag) -> std::string {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, Variant>) {
      return {};
    } else {
      return text_of(*get_if<T>());
    }
  });
}

std::string Variant::to_string() const {
  switch (kind_) {
    case Kind::Empty:
      return "Empty";
    case Kind::Scalar:
      return fmt::format("{}({})", type_name(), content_text());
    case Kind::Array: {
      std::string out = describe() + "{";
      detail::with_type(type_, [&](auto tag) {
        using T = typename decltype(tag)::type;
        bool first = true;
        for (const auto& v : array_values<T>()) {
          if (!first) out += ", ";
          first = false;
          out += text_of(v);
        }
      });
      return out + "}";
    }
  }
  return {};
}

bool operator==(const Variant& a, const Variant& b) {
  if (a.kind_ != b.kind_ || a.type_ != b.type_) return false;
  if (a.kind_ == Variant::Kind::Empty) return true;
  if (a.heap_ && a.heap_ == b.heap_) return true;  // the same shared content
  return detail::with_type(a.type_, [&](auto tag) -> bool {
    using T = typename decltype(tag)::type;
    if (a.kind_ == Variant::Kind::Array) {
      const auto da = a.dimensions();
      const auto db = b.dimensions();
      if (!std::equal(da.begin(), da.end(), db.begin(), db.end())) return false;
      return same_span(a.array_values<T>(), b.array_values<T>());
    }
    if constexpr (std::is_same_v<T, Variant>) {
      return false;  // never a scalar
    } else {
      return same(*a.get_if<T>(), *b.get_if<T>());
    }
  });
}

}  // namespace opcua
