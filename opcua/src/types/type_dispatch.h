#pragma once

// Calls f(std::type_identity<T>{}) with the C++ type of a built-in type.

#include <type_traits>

#include "opcua/data_value.h"
#include "opcua/variant.h"

namespace opcua::detail {

template <class F>
decltype(auto) with_type(BuiltinType t, F&& f) {
  switch (t) {
    case BuiltinType::Boolean:
      return f(std::type_identity<bool>{});
    case BuiltinType::SByte:
      return f(std::type_identity<std::int8_t>{});
    case BuiltinType::Byte:
      return f(std::type_identity<std::uint8_t>{});
    case BuiltinType::Int16:
      return f(std::type_identity<std::int16_t>{});
    case BuiltinType::UInt16:
      return f(std::type_identity<std::uint16_t>{});
    case BuiltinType::Int32:
      return f(std::type_identity<std::int32_t>{});
    case BuiltinType::UInt32:
      return f(std::type_identity<std::uint32_t>{});
    case BuiltinType::Int64:
      return f(std::type_identity<std::int64_t>{});
    case BuiltinType::UInt64:
      return f(std::type_identity<std::uint64_t>{});
    case BuiltinType::Float:
      return f(std::type_identity<float>{});
    case BuiltinType::Double:
      return f(std::type_identity<double>{});
    case BuiltinType::String:
      return f(std::type_identity<String>{});
    case BuiltinType::DateTime:
      return f(std::type_identity<DateTime>{});
    case BuiltinType::Guid:
      return f(std::type_identity<Guid>{});
    case BuiltinType::ByteString:
      return f(std::type_identity<ByteString>{});
    case BuiltinType::XmlElement:
      return f(std::type_identity<XmlElement>{});
    case BuiltinType::NodeId:
      return f(std::type_identity<NodeId>{});
    case BuiltinType::ExpandedNodeId:
      return f(std::type_identity<ExpandedNodeId>{});
    case BuiltinType::StatusCode:
      return f(std::type_identity<StatusCode>{});
    case BuiltinType::QualifiedName:
      return f(std::type_identity<QualifiedName>{});
    case BuiltinType::LocalizedText:
      return f(std::type_identity<LocalizedText>{});
    case BuiltinType::ExtensionObject:
      return f(std::type_identity<ExtensionObject>{});
    case BuiltinType::DataValue:
      return f(std::type_identity<DataValue>{});
    case BuiltinType::Variant:
      return f(std::type_identity<Variant>{});
    case BuiltinType::DiagnosticInfo:
      return f(std::type_identity<DiagnosticInfo>{});
    case BuiltinType::Null:
      break;
  }
  // Callers handle Null (and never pass other values).
  return f(std::type_identity<bool>{});
}

}  // namespace opcua::detail
