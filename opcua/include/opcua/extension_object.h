#pragma once

// ExtensionObject (Part 6, 5.2.2.15): a structure named by its encoding node
// id. A body whose structure this stack knows is kept decoded; any other body
// is kept as the bytes (or XML) it arrived as and is sent on unchanged.

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "opcua/node_id.h"
#include "opcua/ua_string.h"

namespace opcua {

class Encoder;
class Decoder;

// What the codec knows of one structure type; one static instance per type
// (see opcua/encoding/structure.h).
struct StructType {
  std::string_view name;
  std::uint32_t data_type_id;        // namespace 0
  std::uint32_t binary_encoding_id;  // namespace 0, the DefaultBinary encoding
  void (*encode)(Encoder&, const void* value);
  std::shared_ptr<const void> (*decode)(Decoder&);
  bool (*equal)(const void* a, const void* b);
};

class ExtensionObject {
 public:
  enum class Encoding : std::uint8_t { None = 0, ByteString = 1, Xml = 2 };

  ExtensionObject() = default;  // no body, null type id

  // A type id without a body.
  static ExtensionObject without_body(NodeId type_id);
  // A body kept as raw bytes.
  static ExtensionObject binary(NodeId encoding_id, ByteString body);
  static ExtensionObject xml(NodeId encoding_id, XmlElement body);
  // A decoded body of a known structure type; `value` must point to an object
  // of the type `type` describes.
  static ExtensionObject decoded(const StructType& type, std::shared_ptr<const void> value);

  // The encoding node id (for a decoded body, its DefaultBinary encoding id).
  const NodeId& type_id() const { return type_id_; }
  Encoding encoding() const { return encoding_; }
  bool has_body() const { return encoding_ != Encoding::None; }

  bool is_decoded() const { return type_ != nullptr; }
  const StructType* decoded_type() const { return type_; }
  const void* decoded_value() const { return value_.get(); }
  // The decoded body when it is a T (a structure declared with its codec).
  template <class T>
  const T* get() const {
    if (type_ && type_->binary_encoding_id == T::kBinaryEncodingId &&
        type_id_.namespace_index() == 0) {
      return static_cast<const T*>(value_.get());
    }
    return nullptr;
  }

  // Raw bytes of an undecoded binary body.
  const ByteString& body() const { return body_; }
  // Text of an XML body.
  const XmlElement& xml_body() const { return xml_; }

  friend bool operator==(const ExtensionObject& a, const ExtensionObject& b);

 private:
  NodeId type_id_;
  Encoding encoding_ = Encoding::None;
  ByteString body_;
  XmlElement xml_;
  const StructType* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

}  // namespace opcua
