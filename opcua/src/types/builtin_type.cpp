/*
 * Maps BuiltinType and MessageSecurityMode values to display names, with "Unknown" and "Invalid"
 * for values outside the known ones.
 */
#include "opcua/builtin_type.h"

#include <array>

#include "opcua/constants.h"

namespace opcua {

std::string_view builtin_type_name(BuiltinType type) {
  // The lookup indexes by the enum's numeric value, so each name's position must equal its
  // BuiltinType value.
  static constexpr std::array<std::string_view, 26> kNames = {
      "Null",          "Boolean",       "SByte",           "Byte",           "Int16",
      "UInt16",        "Int32",         "UInt32",          "Int64",          "UInt64",
      "Float",         "Double",        "String",          "DateTime",       "Guid",
      "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
      "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
      "DiagnosticInfo"};
  const auto i = static_cast<std::size_t>(type);
  // Values 26 and above give "Unknown" instead of reading past the array.
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

std::string_view message_security_mode_name(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::None:
      return "None";
    case MessageSecurityMode::Sign:
      return "Sign";
    case MessageSecurityMode::SignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return "Invalid";
  }
}

}  // namespace opcua
