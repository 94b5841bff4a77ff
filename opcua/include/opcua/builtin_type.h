#pragma once

// The 25 built-in types of OPC UA (Part 6, 5.1.2), numbered as the binary
// encoding numbers them; Null (0) is the type of the empty variant.

#include <cstdint>
#include <string_view>

namespace opcua {

enum class BuiltinType : std::uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

inline constexpr std::uint8_t kMaxBuiltinType = 25;

// The standard name ("Boolean", ... "DiagnosticInfo"; "Null" for 0, "Unknown"
// for values outside the table).
std::string_view builtin_type_name(BuiltinType type);

// Whether the value is one of 1..25.
constexpr bool is_builtin_type(std::uint8_t value) {
  return value >= 1 && value <= kMaxBuiltinType;
}

// Boolean and the integer and floating-point types.
constexpr bool is_numeric(BuiltinType t) {
  return t >= BuiltinType::SByte && t <= BuiltinType::Double;
}

}  // namespace opcua
