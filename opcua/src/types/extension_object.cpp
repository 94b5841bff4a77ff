/*
 * Builds ExtensionObjects through four factory functions and compares them. Each factory fills
 * only the fields its form needs. A decoded object holds a StructType pointer and a shared value.
 * The others hold a raw ByteString or XML body, or no body at all.
 */
#include "opcua/extension_object.h"

namespace opcua {

ExtensionObject ExtensionObject::without_body(NodeId type_id) {
  ExtensionObject e;
  e.type_id_ = std::move(type_id);
  return e;
}

ExtensionObject ExtensionObject::binary(NodeId encoding_id, ByteString body) {
  ExtensionObject e;
  e.type_id_ = std::move(encoding_id);
  e.encoding_ = Encoding::ByteString;
  e.body_ = std::move(body);
  return e;
}

ExtensionObject ExtensionObject::xml(NodeId encoding_id, XmlElement body) {
  ExtensionObject e;
  e.type_id_ = std::move(encoding_id);
  e.encoding_ = Encoding::Xml;
  e.xml_ = std::move(body);
  return e;
}

ExtensionObject ExtensionObject::decoded(const StructType& type,
                                         std::shared_ptr<const void> value) {
  ExtensionObject e;
  e.type_id_ = NodeId(0, type.binary_encoding_id);
  e.encoding_ = Encoding::ByteString;
  e.type_ = &type;
  e.value_ = std::move(value);
  return e;
}

// A decoded value first compares by pointer and then through its type's equal, so two null values
// match but a null and a non-null do not. Without a type, the bodies decide.
bool operator==(const ExtensionObject& a, const ExtensionObject& b) {
  if (a.type_id_ != b.type_id_ || a.encoding_ != b.encoding_ || a.type_ != b.type_) return false;
  if (a.type_) {
    if (a.value_ == b.value_) return true;
    if (!a.value_ || !b.value_) return false;
    return a.type_->equal(a.value_.get(), b.value_.get());
  }
  return a.body_ == b.body_ && a.xml_ == b.xml_;
}

}  // namespace opcua
