/*
 * Reads the OPC UA binary encoding from a byte span into built-in types, structures and message
 * bodies. Every read moves the Decoder's cursor pos_ forward. Lengths and array counts are checked
 * against DecodeLimits and against the bytes remaining before anything is allocated or copied, and
 * any violation goes through fail or truncated. The types that can nest (ExtensionObject, Variant,
 * DataValue, DiagnosticInfo) hold a DepthGuard while they are read. decode_message is the entry
 * point: it reads the type NodeId, decodes the body when the type is a known namespace-0
 * structure, and turns decoding errors and allocation failures into a status code.
 */
#include "opcua/encoding/decoder.h"

#include "opcua/encoding/structure.h"

namespace opcua {

// Reads an Int32 length in which -1 means null. Null is returned as SIZE_MAX, so callers can tell
// it apart from an empty value. A limit of 0 means no limit. The bytes are also checked to be
// present, so a caller may then take n bytes from pos_ without another check. For example, a
// length of 10 with only 6 bytes left is truncated.
std::size_t Decoder::read_length(std::uint32_t limit) {
  const auto n = read_scalar<std::int32_t>();
  if (n < -1) fail(status::BadDecodingError, "negative length");
  if (n == -1) return static_cast<std::size_t>(-1);
  if (limit != 0 && static_cast<std::uint32_t>(n) > limit) {
    fail(status::BadEncodingLimitsExceeded, "length over the limit");
  }
  if (static_cast<std::size_t>(n) > remaining()) truncated();
  return static_cast<std::size_t>(n);
}

// Unlike read_length, a null array (-1) and an empty array (0) both give 0. The count is bounded
// by how many elements the remaining bytes could hold: 1000 elements of at least 4 bytes need 4000
// bytes, so with 100 bytes left the array is truncated before anything is allocated.
// min_element_size divides, so it must not be 0.
std::size_t Decoder::read_array_length(std::size_t min_element_size) {
  const auto n = read_scalar<std::int32_t>();
  if (n < -1) fail(status::BadDecodingError, "negative array length");
  if (n <= 0) return 0;
  const auto count = static_cast<std::size_t>(n);
  if (limits_.max_array_length != 0 && count > limits_.max_array_length) {
    fail(status::BadEncodingLimitsExceeded, "array longer than the limit");
  }
  if (count > remaining() / min_element_size) truncated();
  return count;
}

void Decoder::read(String& v) {
  const std::size_t n = read_length(limits_.max_string_length);
  // A null length gives a default-constructed String, and the cursor does not move.
  if (n == static_cast<std::size_t>(-1)) {
    v = String();
    return;
  }
  v = String(std::string_view(reinterpret_cast<const char*>(pos_), n));
  pos_ += n;
}

// The view points into the input buffer, so it is valid only while that buffer lives. nullopt
// marks a null string.
std::optional<std::string_view> Decoder::read_string_view() {
  const std::size_t n = read_length(limits_.max_string_length);
  if (n == static_cast<std::size_t>(-1)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(pos_), n);
  pos_ += n;
  return text;
}

void Decoder::read(ByteString& v) {
  const std::size_t n = read_length(limits_.max_byte_string_length);
  if (n == static_cast<std::size_t>(-1)) {
    v = ByteString();
    return;
  }
  v = ByteString(std::span<const std::uint8_t>(pos_, n));
  pos_ += n;
}

// An XmlElement is encoded exactly like a String, and the text is wrapped unchanged.
void Decoder::read(XmlElement& v) {
  String s;
  read(s);
  v = XmlElement(std::move(s));
}

void Decoder::read(Guid& v) {
  v.data1 = read_scalar<std::uint32_t>();
  v.data2 = read_scalar<std::uint16_t>();
  v.data3 = read_scalar<std::uint16_t>();
  // The last eight bytes of the Guid are copied as they stand rather than read as an integer.
  read_raw(v.data4.data(), 8);
}

namespace {

// kind is the encoding byte without its two top flag bits. 0 is the two-byte form (namespace 0
// with a one-byte identifier), 1 the four-byte form (one-byte namespace with a UInt16 identifier),
// 2 numeric, 3 string, 4 Guid and 5 ByteString; the forms 2 to 5 carry a UInt16 namespace.
NodeId read_node_id_body(Decoder& d, std::uint8_t kind) {
  switch (kind) {
    case 0x00:
      return NodeId(0, std::uint32_t{d.read_scalar<std::uint8_t>()});
    case 0x01: {
      const auto ns = d.read_scalar<std::uint8_t>();
      return NodeId(ns, std::uint32_t{d.read_scalar<std::uint16_t>()});
    }
    case 0x02: {
      const auto ns = d.read_scalar<std::uint16_t>();
      return NodeId(ns, d.read_scalar<std::uint32_t>());
    }
    case 0x03: {
      const auto ns = d.read_scalar<std::uint16_t>();
      return NodeId(ns, d.read<String>());
    }
    case 0x04: {
      const auto ns = d.read_scalar<std::uint16_t>();
      return NodeId(ns, d.read<Guid>());
    }
    case 0x05: {
      const auto ns = d.read_scalar<std::uint16_t>();
      return NodeId(ns, d.read<ByteString>());
    }
    default:
      Decoder::fail(status::BadDecodingError, "unknown node id encoding");
  }
}

}  // namespace

void Decoder::read(NodeId& v) {
  const auto b = read_scalar<std::uint8_t>();
  // The two top bits are used only by ExpandedNodeId, so a plain NodeId with either of them set is
  // refused.
  if (b & 0xC0) fail(status::BadDecodingError, "expanded node id flags in a node id");
  v = read_node_id_body(*this, b);
}

void Decoder::read(ExpandedNodeId& v) {
  const auto b = read_scalar<std::uint8_t>();
  // The flag bits are masked off before the body is read. Bit 0x80 then adds a namespace URI and
  // bit 0x40 a server index, read after the identifier in that order.
  NodeId id = read_node_id_body(*this, b & 0x3F);
  String uri;
  std::uint32_t server = 0;
  if (b & 0x80) read(uri);
  if (b & 0x40) server = read_scalar<std::uint32_t>();
  v = ExpandedNodeId(std::move(id), std::move(uri), server);
}

void Decoder::read(QualifiedName& v) {
  v.namespace_index = read_scalar<std::uint16_t>();
  read(v.name);
}

void Decoder::read(LocalizedText& v) {
  const auto mask = read_scalar<std::uint8_t>();
  // Both fields are cleared first, so a field absent from the mask never keeps a value from an
  // earlier read into v.
  v.locale = String();
  v.text = String();
  if (mask & 0x01) read(v.locale);
  if (mask & 0x02) read(v.text);
}

// Encoding 0 has no body, 1 a binary body and 2 an XML body. A binary body whose type is a
// namespace-0 numeric id found by find_struct_type is decoded into that structure; any other
// binary body is kept as an opaque ByteString.
void Decoder::read(ExtensionObject& v) {
  DepthGuard depth(*this);
  NodeId type_id;
  read(type_id);
  const auto encoding = read_scalar<std::uint8_t>();
  switch (encoding) {
    case 0x00:
      v = ExtensionObject::without_body(std::move(type_id));
      return;
    case 0x01: {
      const StructType* type = nullptr;
      if (type_id.namespace_index() == 0 && type_id.is_numeric()) {
        type = find_struct_type(type_id.numeric());
      }
      if (type == nullptr) {
        ByteString body;
        read(body);
        v = ExtensionObject::binary(std::move(type_id), std::move(body));
        return;
      }
      // The length prefix is read here rather than as a ByteString, so that the structure is
      // decoded in place within a Window of n bytes.
      const std::size_t n = read_length(limits_.max_byte_string_length);
      // A known structure needs a body, so a null one is refused instead of being decoded as
      // empty.
      if (n == static_cast<std::size_t>(-1)) {
        fail(status::BadDecodingError, "null body of a known structure");
      }
      Window window(*this, n);
      v = ExtensionObject::decoded(*type, type->decode(*this));
      return;
    }
    case 0x02: {
      XmlElement xml;
      read(xml);
      v = ExtensionObject::xml(std::move(type_id), std::move(xml));
      return;
    }
    default:
      fail(status::BadDecodingError, "unknown extension object encoding");
  }
}

namespace {

// Copies sizeof(T) bytes in host byte order and advances p. The caller must already have checked
// that the bytes are present.
template <class T>
T load(const std::uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  p += sizeof(T);
  return v;
}

}  // namespace

// Reads a variant that is a scalar stored inline (Boolean to Double,
// DateTime, StatusCode) straight into `set`; false (nothing read) otherwise.
template <class Set>
bool read_inline_scalar(Decoder& d, Set&& set) {
  // The type byte is only inspected, not consumed, until a case matches. On false the cursor is
  // unchanged, so the general path reads the same byte as its mask. A byte with the array or
  // dimensions flag set matches none of these cases, so only scalars come this way.
  if (d.remaining() < 1) return false;
  const std::uint8_t* p = d.position();
  // left counts the bytes after the type byte. A value that does not fit returns false, so the
  // general path is the one that reports the truncation.
  const std::size_t left = d.remaining() - 1;
  switch (static_cast<BuiltinType>(p[0])) {
#define OPCUA_INLINE_CASE(BT, T)        \
  case BuiltinType::BT:                 \
    if (left < sizeof(T)) return false; \
    d.skip(1);                          \
    set(Variant(d.read_scalar<T>()));   \
    return true;
    OPCUA_INLINE_CASE(Double, double)
    OPCUA_INLINE_CASE(Float, float)
    OPCUA_INLINE_CASE(Int32, std::int32_t)
    OPCUA_INLINE_CASE(UInt32, std::uint32_t)
    OPCUA_INLINE_CASE(Int16, std::int16_t)
    OPCUA_INLINE_CASE(UInt16, std::uint16_t)
    OPCUA_INLINE_CASE(Int64, std::int64_t)
    OPCUA_INLINE_CASE(UInt64, std::uint64_t)
    OPCUA_INLINE_CASE(SByte, std::int8_t)
    OPCUA_INLINE_CASE(Byte, std::uint8_t)
#undef OPCUA_INLINE_CASE
    case BuiltinType::Boolean:
      if (left < 1) return false;
      d.skip(1);
      set(Variant(d.read_scalar<std::uint8_t>() != 0));
      return true;
    case BuiltinType::DateTime:
      if (left < 8) return false;
      d.skip(1);
      set(Variant(DateTime::from_ticks(d.read_scalar<std::int64_t>())));
      return true;
    case BuiltinType::StatusCode:
      if (left < 4) return false;
      d.skip(1);
      set(Variant(StatusCode(d.read_scalar<std::uint32_t>())));
      return true;
    default:
      return false;
  }
}

// The value comes first, then the fixed-size fields in wire order: status, source timestamp,
// source picoseconds, server timestamp, server picoseconds. The mask bits are not in that order:
// 0x10 is read before 0x08.
void Decoder::read(DataValue& v) {
  DepthGuard depth(*this);
  const auto mask = read_scalar<std::uint8_t>();
  if (mask & 0xC0) fail(status::BadDecodingError, "unknown data value fields");
  if (mask & 0x01) {
    // Common scalars go straight into the optional; any other value is decoded into a default
    // Variant emplaced there.
    if (!read_inline_scalar(*this, [&](Variant&& x) { v.value.emplace(std::move(x)); })) {
      read(v.value.emplace());
    }
  } else {
    v.value.reset();
  }
  // The fixed-size fields after the value, checked at once.
  const std::size_t need = ((mask & 0x02) ? 4 : 0) + ((mask & 0x04) ? 8 : 0) +
                           ((mask & 0x10) ? 2 : 0) + ((mask & 0x08) ? 8 : 0) +
                           ((mask & 0x20) ? 2 : 0);
  // A single check covers every fixed field that is present. For example, mask 0x0F needs 4 + 8 +
  // 8 = 20 bytes after the value, so the fields below are read through a raw pointer with no check
  // of their own.
  if (remaining() < need) truncated();
  const std::uint8_t* p = pos_;
  if (mask & 0x02) {
    v.status = StatusCode(load<std::uint32_t>(p));
  } else {
    v.status.reset();
  }
  if (mask & 0x04) {
    v.source_timestamp = DateTime::from_ticks(load<std::int64_t>(p));
  } else {
    v.source_timestamp.reset();
  }
  if (mask & 0x10) {
    v.source_picoseconds = load<std::uint16_t>(p);
  } else {
    v.source_picoseconds.reset();
  }
  if (mask & 0x08) {
    v.server_timestamp = DateTime::from_ticks(load<std::int64_t>(p));
  } else {
    v.server_timestamp.reset();
  }
  if (mask & 0x20) {
    v.server_picoseconds = load<std::uint16_t>(p);
  } else {
    v.server_picoseconds.reset();
  }
  // The cursor is moved once, after all the fixed fields.
  pos_ = p;
}

// Reads a variant's ArrayDimensions and checks that they describe count elements. Any zero
// dimension requires count 0. For example, {2,3} matches 6 but not 5, and {4,0} needs 0. An empty
// or null dimension list accepts any count.
void Decoder::read_variant_dimensions(std::vector<std::uint32_t>& dims, std::size_t count) {
  const std::size_t n = read_array_length(4);
  dims.resize(n);
  // The product of the nonzero dimensions, followed only while it has not
  // passed the count (so that it never wraps around to a matching value).
  std::uint64_t product = 1;
  bool past_count = false;
  bool zero = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto d = read_scalar<std::int32_t>();
    if (d < 0) fail(status::BadDecodingError, "negative array dimension");
    dims[i] = static_cast<std::uint32_t>(d);
    if (dims[i] == 0) {
      zero = true;
    } else if (!past_count) {
      // The builtin reports a product that wraps. Once the product has passed count it can only
      // mismatch, so multiplying stops there.
      past_count = __builtin_mul_overflow(product, dims[i], &product) || product > count;
    }
  }
  if (n == 0) return;
  const bool match = zero ? count == 0 : !past_count && product == count;
  if (!match) fail(status::BadDecodingError, "array dimensions do not match");
}

// Arithmetic types other than bool are copied in one block. bool is read byte by byte, and any
// nonzero byte is true. Other types are read one element at a time, with the reservation capped at
// the remaining byte count, so a large claimed count cannot force a large allocation before the
// data runs out.
template <class T>
Variant Decoder::read_variant_array(std::size_t n, bool has_dimensions) {
  std::vector<T> values;
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    values.resize(n);
    read_raw(values.data(), n * sizeof(T));
  } else if constexpr (std::is_same_v<T, bool>) {
    values.resize(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = read_scalar<std::uint8_t>() != 0;
  } else {
    values.reserve(std::min(n, remaining()));
    for (std::size_t i = 0; i < n; ++i) read(values.emplace_back());
  }
  if (!has_dimensions) return Variant::array(std::move(values));
  std::vector<std::uint32_t> dims;
  read_variant_dimensions(dims, n);
  auto result = Variant::array(std::move(values), std::move(dims));
  // Variant::array makes its own check of the values against dims, and a refusal there is also a
  // decoding error.
  if (!result.ok()) fail(status::BadDecodingError, "array dimensions do not match");
  return std::move(result).value();
}

void Decoder::read(Variant& v) {
  // Common scalars are taken by the inline path without a DepthGuard. Otherwise the mask holds the
  // type in its low six bits, the array flag in 0x80 and the dimensions flag in 0x40.
  if (read_inline_scalar(*this, [&](Variant&& x) { v = std::move(x); })) return;
  DepthGuard depth(*this);
  const auto mask = read_scalar<std::uint8_t>();
  const auto type_id = static_cast<std::uint8_t>(mask & 0x3F);
  const bool is_array = mask & 0x80;
  const bool has_dims = mask & 0x40;
  if (type_id == 0) {
    // Type 0 is the empty variant, and it must carry no flags.
    if (mask != 0) fail(status::BadDecodingError, "flags on an empty variant");
    v = Variant();
    return;
  }
  if (!is_builtin_type(type_id)) fail(status::BadDecodingError, "unknown variant type");
  if (has_dims && !is_array) fail(status::BadDecodingError, "dimensions on a scalar");
  const auto type = static_cast<BuiltinType>(type_id);
  if (!is_array) {
    switch (type) {
      case BuiltinType::Double:
        v = Variant(read_scalar<double>());
        return;
      case BuiltinType::Boolean:
        v = Variant(read_scalar<std::uint8_t>() != 0);
        return;
      case BuiltinType::SByte:
        v = Variant(read_scalar<std::int8_t>());
        return;
      case BuiltinType::Byte:
        v = Variant(read_scalar<std::uint8_t>());
        return;
      case BuiltinType::Int16:
        v = Variant(read_scalar<std::int16_t>());
        return;
      case BuiltinType::UInt16:
        v = Variant(read_scalar<std::uint16_t>());
        return;
      case BuiltinType::Int32:
        v = Variant(read_scalar<std::int32_t>());
        return;
      case BuiltinType::UInt32:
        v = Variant(read_scalar<std::uint32_t>());
        return;
      case BuiltinType::Int64:
        v = Variant(read_scalar<std::int64_t>());
        return;
      case BuiltinType::UInt64:
        v = Variant(read_scalar<std::uint64_t>());
        return;
      case BuiltinType::Float:
        v = Variant(read_scalar<float>());
        return;
      case BuiltinType::String:
        v = Variant(read<String>());
        return;
      case BuiltinType::DateTime:
        v = Variant(read<DateTime>());
        return;
      case BuiltinType::Guid:
        v = Variant(read<Guid>());
        return;
      case BuiltinType::ByteString:
        v = Variant(read<ByteString>());
        return;
      case BuiltinType::XmlElement:
        v = Variant(read<XmlElement>());
        return;
      case BuiltinType::NodeId:
        v = Variant(read<NodeId>());
        return;
      case BuiltinType::ExpandedNodeId:
        v = Variant(read<ExpandedNodeId>());
        return;
      case BuiltinType::StatusCode:
        v = Variant(read<StatusCode>());
        return;
      case BuiltinType::QualifiedName:
        v = Variant(read<QualifiedName>());
        return;
      case BuiltinType::LocalizedText:
        v = Variant(read<LocalizedText>());
        return;
      case BuiltinType::ExtensionObject:
        v = Variant(read<ExtensionObject>());
        return;
      case BuiltinType::DataValue:
        v = Variant(read<DataValue>());
        return;
      case BuiltinType::DiagnosticInfo:
        v = Variant(read<DiagnosticInfo>());
        return;
      case BuiltinType::Variant:
        // A scalar variant may not hold another variant directly; variants nest only as array
        // elements.
        fail(status::BadDecodingError, "a variant scalar cannot hold a variant");
      case BuiltinType::Null:
        break;
    }
    fail(status::BadDecodingError, "unknown variant type");
  }
  // The smallest encoded size of one element, indexed by type id. read_array_length uses it to
  // refuse counts that the remaining bytes cannot hold.
  static constexpr std::uint8_t kMinSize[26] = {1, 1,  1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4,
                                                8, 16, 4, 4, 2, 2, 4, 6, 1, 3, 1, 1, 1};
  const std::size_t n = read_array_length(kMinSize[type_id]);
  switch (type) {
    case BuiltinType::Boolean:
      v = read_variant_array<bool>(n, has_dims);
      return;
    case BuiltinType::SByte:
      v = read_variant_array<std::int8_t>(n, has_dims);
      return;
    case BuiltinType::Byte:
      v = read_variant_array<std::uint8_t>(n, has_dims);
      return;
    case BuiltinType::Int16:
      v = read_variant_array<std::int16_t>(n, has_dims);
      return;
    case BuiltinType::UInt16:
      v = read_variant_array<std::uint16_t>(n, has_dims);
      return;
    case BuiltinType::Int32:
      v = read_variant_array<std::int32_t>(n, has_dims);
      return;
    case BuiltinType::UInt32:
      v = read_variant_array<std::uint32_t>(n, has_dims);
      return;
    case BuiltinType::Int64:
      v = read_variant_array<std::int64_t>(n, has_dims);
      return;
    case BuiltinType::UInt64:
      v = read_variant_array<std::uint64_t>(n, has_dims);
      return;
    case BuiltinType::Float:
      v = read_variant_array<float>(n, has_dims);
      return;
    case BuiltinType::Double:
      v = read_variant_array<double>(n, has_dims);
      return;
    case BuiltinType::String:
      v = read_variant_array<String>(n, has_dims);
      return;
    case BuiltinType::DateTime:
      v = read_variant_array<DateTime>(n, has_dims);
      return;
    case BuiltinType::Guid:
      v = read_variant_array<Guid>(n, has_dims);
      return;
    case BuiltinType::ByteString:
      v = read_variant_array<ByteString>(n, has_dims);
      return;
    case BuiltinType::XmlElement:
      v = read_variant_array<XmlElement>(n, has_dims);
      return;
    case BuiltinType::NodeId:
      v = read_variant_array<NodeId>(n, has_dims);
      return;
    case BuiltinType::ExpandedNodeId:
      v = read_variant_array<ExpandedNodeId>(n, has_dims);
      return;
    case BuiltinType::StatusCode:
      v = read_variant_array<StatusCode>(n, has_dims);
      return;
    case BuiltinType::QualifiedName:
      v = read_variant_array<QualifiedName>(n, has_dims);
      return;
    case BuiltinType::LocalizedText:
      v = read_variant_array<LocalizedText>(n, has_dims);
      return;
    case BuiltinType::ExtensionObject:
      v = read_variant_array<ExtensionObject>(n, has_dims);
      return;
    case BuiltinType::DataValue:
      v = read_variant_array<DataValue>(n, has_dims);
      return;
    case BuiltinType::Variant:
      v = read_variant_array<Variant>(n, has_dims);
      return;
    case BuiltinType::DiagnosticInfo:
      v = read_variant_array<DiagnosticInfo>(n, has_dims);
      return;
    case BuiltinType::Null:
      break;
  }
}

// The mask bits select the optional fields, which are read in wire order; that order puts locale
// (0x08) before localized text (0x04). The inner diagnostic is read recursively, so its depth is
// bounded by the DepthGuard.
void Decoder::read(DiagnosticInfo& v) {
  DepthGuard depth(*this);
  const auto mask = read_scalar<std::uint8_t>();
  if (mask & 0x80) fail(status::BadDecodingError, "unknown diagnostic info fields");
  // v is reset, so fields absent from the mask never keep earlier values.
  v = DiagnosticInfo();
  if (mask & 0x01) v.symbolic_id = read_scalar<std::int32_t>();
  if (mask & 0x02) v.namespace_uri = read_scalar<std::int32_t>();
  if (mask & 0x08) v.locale = read_scalar<std::int32_t>();
  if (mask & 0x04) v.localized_text = read_scalar<std::int32_t>();
  if (mask & 0x10) read(v.additional_info.emplace());
  if (mask & 0x20) v.inner_status_code = StatusCode(read_scalar<std::uint32_t>());
  if (mask & 0x40) {
    auto inner = std::make_shared<DiagnosticInfo>();
    read(*inner);
    v.inner_diagnostic_info = std::move(inner);
  }
}

void Decoder::read(std::vector<bool>& v) {
  const std::size_t n = read_array_length();
  v.resize(n);
  // Each boolean is one byte, and any nonzero byte is true; a null array decodes as empty.
  for (std::size_t i = 0; i < n; ++i) v[i] = read_scalar<std::uint8_t>() != 0;
}

// Decodes a whole message: the type NodeId, then the body when its type is a known namespace-0
// numeric structure. body_offset records where the body starts, so a caller can handle an unknown
// type from the raw bytes; in that case type stays null and the status is Good.
StatusCode decode_message(std::span<const std::uint8_t> data, DecodedMessage& out,
                          const DecodeLimits& limits) {
  try {
    Decoder d(data, limits);
    d.read(out.type_id);
    out.body_offset = data.size() - d.remaining();
    out.type = nullptr;
    out.body.reset();
    if (out.type_id.namespace_index() != 0 || !out.type_id.is_numeric()) return status::Good;
    const StructType* type = find_struct_type(out.type_id.numeric());
    if (type == nullptr) return status::Good;
    auto body = type->decode(d);
    // A known body must fill the message exactly, and trailing bytes are a decoding error.
    if (!d.at_end()) return status::BadDecodingError;
    // type and body are set only after a complete body decode. A failing body leaves them as they
    // were cleared above.
    out.type = type;
    out.body = std::move(body);
    return status::Good;
  } catch (const DecodeError& e) {
    return e.status();
  } catch (const std::bad_alloc&) {
    return status::BadEncodingLimitsExceeded;
  }
}

}  // namespace opcua
