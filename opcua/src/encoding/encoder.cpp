/*
 * Turns the stack's values into OPC UA binary bytes appended to a growable buffer, where buf_
 * holds the capacity and size_ counts the bytes written so far. Strings and byte strings get an
 * int32 length prefix. NodeIds pick the shortest encoding form their namespace and identifier fit.
 * Masked types (LocalizedText, DataValue, DiagnosticInfo, ExpandedNodeId) write a presence byte
 * and then only the fields it marks. Variant and DataValue take a fast path for inline numeric
 * scalars, writing straight into the buffer after one size check. An ExtensionObject with a
 * decoded body reserves its length, encodes the body, then patches the length in.
 */
#include "opcua/encoding/encoder.h"

#include <cstring>
#include <limits>

namespace opcua {

namespace {

// Variant and DataValue content: the scalar of a variant written without its
// encoding byte.
template <class T>
void write_payload(Encoder& e, const Variant& v) {
  // Arrays go through write_array. When T is Variant only the array branch exists, so a scalar of
  // type Variant writes just the mask byte its caller already wrote.
  if (v.is_array()) {
    e.write_array(v.array_values<T>());
  } else if constexpr (!std::is_same_v<T, Variant>) {
    e.write(*v.get_if<T>());
  }
}

}  // namespace

// The buffer at least doubles and never shrinks below 256 bytes. Example: an empty buffer asked
// for 10 bytes gives want 0, then 10, then 256. A 300-byte buffer holding 290 bytes and asked for
// 100 gives 600.
void Encoder::grow(std::size_t n) {
  std::size_t want = buf_.size() * 2;
  if (want < size_ + n) want = size_ + n;
  if (want < 256) want = 256;
  buf_.resize(want);
}

// A null value is written as length -1 with no bytes, while an empty non-null value is written as
// length 0, so readers can tell the two apart.
void Encoder::write_length_prefixed(const void* p, std::size_t n, bool null) {
  if (null) {
    write_scalar<std::int32_t>(-1);
    return;
  }
  ensure(4 + n);
  const auto len = static_cast<std::int32_t>(n);
  std::memcpy(buf_.data() + size_, &len, 4);
  // The payload copy is skipped for n == 0, so an empty value never passes its data pointer to
  // memcpy.
  if (n) std::memcpy(buf_.data() + size_ + 4, p, n);
  size_ += 4 + n;
}

void Encoder::write(const String& v) {
  write_length_prefixed(v.data(), v.size(), v.is_null());
}

void Encoder::write(const ByteString& v) {
  write_length_prefixed(v.data(), v.size(), v.is_null());
}

// data1, data2 and data3 go through write_scalar, while data4 is copied as 8 raw bytes in array
// order.
void Encoder::write(const Guid& v) {
  write_scalar(v.data1);
  write_scalar(v.data2);
  write_scalar(v.data3);
  write_raw(v.data4.data(), 8);
}

namespace {

// The NodeId encoding with `flags` (ExpandedNodeId bits) in the encoding byte.
void write_node_id(Encoder& e, const NodeId& id, std::uint8_t flags) {
  // Numeric ids pick the smallest form they fit. ns 0, id 85 gives 0x00 0x55. ns 2, id 1000 gives
  // the four-byte form 0x01 0x02 0xE8 0x03, low byte first. ns 0, id 70000 falls to form 0x02 with
  // a uint16 namespace and a uint32 id. `flags` is ORed into every form's first byte.
  const std::uint16_t ns = id.namespace_index();
  switch (id.id_type()) {
    case IdType::Numeric: {
      const std::uint32_t n = id.numeric();
      if (ns == 0 && n <= 0xFF) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(0x00 | flags),
                                   static_cast<std::uint8_t>(n)};
        e.write_raw(b, 2);
      } else if (ns <= 0xFF && n <= 0xFFFF) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(0x01 | flags),
                                   static_cast<std::uint8_t>(ns), static_cast<std::uint8_t>(n),
                                   static_cast<std::uint8_t>(n >> 8)};
        e.write_raw(b, 4);
      } else {
        e.write_scalar<std::uint8_t>(0x02 | flags);
        e.write_scalar(ns);
        e.write_scalar(n);
      }
      return;
    }
    case IdType::String:
      e.write_scalar<std::uint8_t>(0x03 | flags);
      e.write_scalar(ns);
      e.write(id.string());
      return;
    case IdType::Guid:
      e.write_scalar<std::uint8_t>(0x04 | flags);
      e.write_scalar(ns);
      e.write(id.guid());
      return;
    case IdType::Opaque:
      e.write_scalar<std::uint8_t>(0x05 | flags);
      e.write_scalar(ns);
      e.write(id.opaque());
      return;
  }
}

}  // namespace

void Encoder::write(const NodeId& v) {
  write_node_id(*this, v, 0);
}

// Bit 0x80 marks a non-null namespace URI (an empty but non-null one still counts), and 0x40 a
// nonzero server index. The two are appended after the NodeId, URI first, matching the bit tests
// below.
void Encoder::write(const ExpandedNodeId& v) {
  std::uint8_t flags = 0;
  if (!v.namespace_uri().is_null()) flags |= 0x80;
  if (v.server_index() != 0) flags |= 0x40;
  write_node_id(*this, v.node_id(), flags);
  if (flags & 0x80) write(v.namespace_uri());
  if (flags & 0x40) write_scalar(v.server_index());
}

void Encoder::write(const QualifiedName& v) {
  write_scalar(v.namespace_index);
  write(v.name);
}

void Encoder::write(const LocalizedText& v) {
  // Bit 0x01 marks the locale and 0x02 the text. A null field is left out entirely, while an empty
  // non-null one is written with length 0.
  const std::uint8_t mask = (v.locale.is_null() ? 0 : 0x01) | (v.text.is_null() ? 0 : 0x02);
  write_scalar(mask);
  if (mask & 0x01) write(v.locale);
  if (mask & 0x02) write(v.text);
}

void Encoder::write(const ExtensionObject& v) {
  write(v.type_id());
  if (v.is_decoded()) {
    write_scalar<std::uint8_t>(0x01);
    // The body length is not known until the body is encoded, so four bytes are reserved first and
    // patched afterwards. Example: at = 10 and a 20-byte body leave size_ at 34, and the patch
    // writes 34 - 10 - 4 = 20.
    const std::size_t at = reserve_u32();
    v.decoded_type()->encode(*this, v.decoded_value());
    patch_u32(at, static_cast<std::uint32_t>(size_ - at - 4));
    return;
  }
  // An undecoded object keeps its stored encoding: 0x00 with no body, 0x01 with a ByteString body
  // or 0x02 with an XML body.
  switch (v.encoding()) {
    case ExtensionObject::Encoding::None:
      write_scalar<std::uint8_t>(0x00);
      return;
    case ExtensionObject::Encoding::ByteString:
      write_scalar<std::uint8_t>(0x01);
      write(v.body());
      return;
    case ExtensionObject::Encoding::Xml:
      write_scalar<std::uint8_t>(0x02);
      write(v.xml_body());
      return;
  }
}

namespace {

// Scalars that the variant stores inline, with their encoded size.
std::size_t inline_scalar_size(const Variant& v) {
  // Returns 0 for arrays and for every type that is not a fixed-size number. Callers treat 0 as
  // "take the general path", so adding a case here moves that type onto the fast paths.
  if (!v.is_scalar()) return 0;
  switch (v.type()) {
    case BuiltinType::Boolean:
    case BuiltinType::SByte:
    case BuiltinType::Byte:
      return 1;
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
      return 2;
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::Float:
    case BuiltinType::StatusCode:
      return 4;
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::Double:
    case BuiltinType::DateTime:
      return 8;
    default:
      return 0;
  }
}

// Copies the inline scalar's bytes (the variant keeps them little-endian in
// its first bytes, as every inline type is a plain number).
template <std::size_t N>
void put(std::uint8_t*& p, const void* src) {
  std::memcpy(p, src, N);
  p += N;
}

// Like put, but with a runtime length, since the inline scalar's size is known only from
// inline_scalar_size.
inline void put_inline_scalar(std::uint8_t*& p, const Variant& v, std::size_t n) {
  std::memcpy(p, v.inline_scalar_bytes(), n);
  p += n;
}

}  // namespace

void Encoder::write(const DataValue& v) {
  // Bits 0x01 to 0x20 mark value, status, source timestamp, server timestamp, source picoseconds
  // and server picoseconds. The fields themselves are written in a different order: each
  // picosecond value directly follows its timestamp.
  const std::uint8_t mask = (v.value ? 0x01 : 0) | (v.status ? 0x02 : 0) |
                            (v.source_timestamp ? 0x04 : 0) | (v.server_timestamp ? 0x08 : 0) |
                            (v.source_picoseconds ? 0x10 : 0) | (v.server_picoseconds ? 0x20 : 0);
  // The common case (no value, or a plain scalar) is written in one go.
  const std::size_t scalar = v.value ? inline_scalar_size(*v.value) : 0;
  // The fast path covers an absent value, an empty variant (a single 0 byte) and an inline scalar.
  // Its 34-byte bound is 1 + 1 + 8 + 4 + (8 + 2) * 2, which is every field at its largest. Any
  // other value falls to the general writes below.
  if (!v.value || scalar != 0 || v.value->is_empty()) {
    ensure(34);  // mask, variant byte, 8-byte value, status, 2 x (time, picoseconds)
    std::uint8_t* p = buf_.data() + size_;
    *p++ = mask;
    if (v.value) {
      if (v.value->is_empty()) {
        *p++ = 0;
      } else {
        *p++ = static_cast<std::uint8_t>(v.value->type());
        put_inline_scalar(p, *v.value, scalar);
      }
    }
    if (v.status) {
      const std::uint32_t c = v.status->code();
      put<4>(p, &c);
    }
    if (v.source_timestamp) {
      const std::int64_t t = v.source_timestamp->ticks();
      put<8>(p, &t);
    }
    if (v.source_picoseconds) put<2>(p, &*v.source_picoseconds);
    if (v.server_timestamp) {
      const std::int64_t t = v.server_timestamp->ticks();
      put<8>(p, &t);
    }
    if (v.server_picoseconds) put<2>(p, &*v.server_picoseconds);
    // Only the bytes actually written count, because p advanced over present fields only and the
    // rest of the reserved 34 bytes stays unused.
    size_ = static_cast<std::size_t>(p - buf_.data());
    return;
  }
  write_scalar(mask);
  write(*v.value);
  if (v.status) write_scalar(v.status->code());
  if (v.source_timestamp) write_scalar(v.source_timestamp->ticks());
  if (v.source_picoseconds) write_scalar(*v.source_picoseconds);
  if (v.server_timestamp) write_scalar(v.server_timestamp->ticks());
  if (v.server_picoseconds) write_scalar(*v.server_picoseconds);
}

void Encoder::write(const Variant& v) {
  // An empty variant is the single byte 0, with no mask bits and no payload.
  if (v.is_empty()) {
    write_scalar<std::uint8_t>(0);
    return;
  }
  if (const std::size_t n = inline_scalar_size(v)) {
    ensure(1 + n);
    std::uint8_t* p = buf_.data() + size_;
    *p++ = static_cast<std::uint8_t>(v.type());
    put_inline_scalar(p, v, n);
    size_ += 1 + n;
    return;
  }
  const auto dims = v.dimensions();
  // The low bits carry the type id, 0x80 marks an array and 0x40 marks dimensions. The dimensions
  // are written after the payload as an int32 count followed by one int32 per dimension.
  std::uint8_t mask = static_cast<std::uint8_t>(v.type());
  if (v.is_array()) mask |= 0x80;
  if (!dims.empty()) mask |= 0x40;
  write_scalar(mask);
  switch (v.type()) {
    case BuiltinType::Double:
      write_payload<double>(*this, v);
      break;
    case BuiltinType::Boolean:
      write_payload<bool>(*this, v);
      break;
    case BuiltinType::SByte:
      write_payload<std::int8_t>(*this, v);
      break;
    case BuiltinType::Byte:
      write_payload<std::uint8_t>(*this, v);
      break;
    case BuiltinType::Int16:
      write_payload<std::int16_t>(*this, v);
      break;
    case BuiltinType::UInt16:
      write_payload<std::uint16_t>(*this, v);
      break;
    case BuiltinType::Int32:
      write_payload<std::int32_t>(*this, v);
      break;
    case BuiltinType::UInt32:
      write_payload<std::uint32_t>(*this, v);
      break;
    case BuiltinType::Int64:
      write_payload<std::int64_t>(*this, v);
      break;
    case BuiltinType::UInt64:
      write_payload<std::uint64_t>(*this, v);
      break;
    case BuiltinType::Float:
      write_payload<float>(*this, v);
      break;
    case BuiltinType::String:
      write_payload<String>(*this, v);
      break;
    case BuiltinType::DateTime:
      write_payload<DateTime>(*this, v);
      break;
    case BuiltinType::Guid:
      write_payload<Guid>(*this, v);
      break;
    case BuiltinType::ByteString:
      write_payload<ByteString>(*this, v);
      break;
    case BuiltinType::XmlElement:
      write_payload<XmlElement>(*this, v);
      break;
    case BuiltinType::NodeId:
      write_payload<NodeId>(*this, v);
      break;
    case BuiltinType::ExpandedNodeId:
      write_payload<ExpandedNodeId>(*this, v);
      break;
    case BuiltinType::StatusCode:
      write_payload<StatusCode>(*this, v);
      break;
    case BuiltinType::QualifiedName:
      write_payload<QualifiedName>(*this, v);
      break;
    case BuiltinType::LocalizedText:
      write_payload<LocalizedText>(*this, v);
      break;
    case BuiltinType::ExtensionObject:
      write_payload<ExtensionObject>(*this, v);
      break;
    case BuiltinType::DataValue:
      write_payload<DataValue>(*this, v);
      break;
    case BuiltinType::Variant:
      write_payload<Variant>(*this, v);
      break;
    case BuiltinType::DiagnosticInfo:
      write_payload<DiagnosticInfo>(*this, v);
      break;
    // A Null type writes only the mask byte.
    case BuiltinType::Null:
      break;
  }
  if (!dims.empty()) {
    write_scalar(static_cast<std::int32_t>(dims.size()));
    for (auto d : dims) write_scalar(static_cast<std::int32_t>(d));
  }
}

void Encoder::write(const DiagnosticInfo& v) {
  // The bit order differs from the write order below: locale (0x08) is written before localized
  // text (0x04). Each present field is written once, and the inner DiagnosticInfo is written by
  // calling this same function recursively.
  const std::uint8_t mask = (v.symbolic_id ? 0x01 : 0) | (v.namespace_uri ? 0x02 : 0) |
                            (v.localized_text ? 0x04 : 0) | (v.locale ? 0x08 : 0) |
                            (v.additional_info ? 0x10 : 0) | (v.inner_status_code ? 0x20 : 0) |
                            (v.inner_diagnostic_info ? 0x40 : 0);
  write_scalar(mask);
  if (v.symbolic_id) write_scalar(*v.symbolic_id);
  if (v.namespace_uri) write_scalar(*v.namespace_uri);
  if (v.locale) write_scalar(*v.locale);
  if (v.localized_text) write_scalar(*v.localized_text);
  if (v.additional_info) write(*v.additional_info);
  if (v.inner_status_code) write_scalar(v.inner_status_code->code());
  if (v.inner_diagnostic_info) write(*v.inner_diagnostic_info);
}

}  // namespace opcua
