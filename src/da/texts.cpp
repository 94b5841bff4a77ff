/*
 * Turns OPC DA quality words, COM VARTYPE codes and OPC UA variant values into short display
 * strings. quality_text splits the low byte into a sub-status, looked up in quality_name, and a
 * two-bit limit suffix. vartype_name puts the array and by-ref flags in front of a name from
 * kTypeNames. value_text renders scalars through scalar_text and recurses over array elements,
 * showing at most kArrayShown of them.
 */
#include "da/texts.h"

#include <array>

#include <fmt/format.h>

#include "base/decimal_text.h"
#include "opcua/variant.h"

namespace korvo {

namespace {

// Names of the quality sub-status by bits 2..7 of the quality word; null
// where OPC DA defines no name.
constexpr const char* quality_name(unsigned index) {
  switch (index) {
    case 0:
      return "Bad";
    case 1:
      return "Bad (Configuration Error)";
    case 2:
      return "Bad (Not Connected)";
    case 3:
      return "Bad (Device Failure)";
    case 4:
      return "Bad (Sensor Failure)";
    case 5:
      return "Bad (Last Known Value)";
    case 6:
      return "Bad (Comm Failure)";
    case 7:
      return "Bad (Out of Service)";
    case 8:
      return "Bad (Waiting for Initial Data)";
    case 16:
      return "Uncertain";
    case 17:
      return "Uncertain (Last Usable Value)";
    case 20:
      return "Uncertain (Sensor Not Accurate)";
    case 21:
      return "Uncertain (EU Exceeded)";
    case 22:
      return "Uncertain (Sub-Normal)";
    case 48:
      return "Good";
    case 54:
      return "Good (Local Override)";
    default:
      return nullptr;
  }
}

// Indexed by the VARTYPE code after the flags are masked off. Index 15 has no name, so it prints
// as hex, as do codes from 24 up.
constexpr std::array<const char*, 24> kTypeNames = {
    "VT_EMPTY",   "VT_NULL",    "VT_I2",      "VT_I4",       "VT_R4",    "VT_R8",
    "VT_CY",      "VT_DATE",    "VT_BSTR",    "VT_DISPATCH", "VT_ERROR", "VT_BOOL",
    "VT_VARIANT", "VT_UNKNOWN", "VT_DECIMAL", nullptr,       "VT_I1",    "VT_UI1",
    "VT_UI2",     "VT_UI4",     "VT_I8",      "VT_UI8",      "VT_INT",   "VT_UINT"};

constexpr VarType kArrayFlag = 0x2000;
constexpr VarType kByRefFlag = 0x4000;

// Each case reads the alternative its BuiltinType names, so the dereferenced get_if pointer
// matches the switch. Byte strings show only their length, and any other type falls back to the
// variant's own to_string.
std::string scalar_text(const opcua::Variant& v) {
  using opcua::BuiltinType;
  switch (v.type()) {
    case BuiltinType::Boolean:
      return *v.get_if<bool>() ? "true" : "false";
    case BuiltinType::SByte:
      return std::to_string(*v.get_if<std::int8_t>());
    case BuiltinType::Byte:
      return std::to_string(*v.get_if<std::uint8_t>());
    case BuiltinType::Int16:
      return std::to_string(*v.get_if<std::int16_t>());
    case BuiltinType::UInt16:
      return std::to_string(*v.get_if<std::uint16_t>());
    case BuiltinType::Int32:
      return std::to_string(*v.get_if<std::int32_t>());
    case BuiltinType::UInt32:
      return std::to_string(*v.get_if<std::uint32_t>());
    case BuiltinType::Int64:
      return std::to_string(*v.get_if<std::int64_t>());
    case BuiltinType::UInt64:
      return std::to_string(*v.get_if<std::uint64_t>());
    case BuiltinType::Float:
      return plain_decimal(*v.get_if<float>());
    case BuiltinType::Double:
      return plain_decimal(*v.get_if<double>());
    case BuiltinType::String:
      return v.get_if<opcua::String>()->str();
    case BuiltinType::DateTime:
      return v.get_if<opcua::DateTime>()->to_string();
    case BuiltinType::ByteString:
      return fmt::format("<{} bytes>", v.get_if<opcua::ByteString>()->size());
    default:
      return v.to_string();
  }
}

// Arrays longer than this show their first 16 elements, then the total count.
constexpr std::size_t kArrayShown = 16;

}  // namespace

// Example: 0xDA gives bits 2..7 = 54, "Good (Local Override)", and low bits 2 add " [High limit]".
// An unnamed sub-status such as 0x24 (index 9) prints "quality 0x24", with the limit bits masked
// out of the number.
std::string quality_text(std::uint16_t quality) {
  const unsigned low = quality & 0xFFu;
  const char* name = quality_name((low >> 2) & 0x3Fu);
  std::string text = name ? std::string(name) : fmt::format("quality 0x{:02X}", low & 0xFCu);
  switch (low & 3u) {
    case 1:
      text += " [Low limit]";
      break;
    case 2:
      text += " [High limit]";
      break;
    case 3:
      text += " [Constant]";
      break;
    default:
      break;
  }
  return text;
}

// Example: 0x2008 sets the array flag with code 8, giving "VT_ARRAY|VT_BSTR". The mask keeps only
// the low 12 bits, so 0x24 gives "VT_0x24".
std::string vartype_name(VarType vt) {
  std::string text;
  if (vt & kArrayFlag) text += "VT_ARRAY|";
  if (vt & kByRefFlag) text += "VT_BYREF|";
  const unsigned code = vt & 0x0FFFu;
  if (code < kTypeNames.size() && kTypeNames[code] != nullptr) {
    text += kTypeNames[code];
  } else {
    text += fmt::format("VT_0x{:X}", code);
  }
  return text;
}

// A zero-length array prints "[]". Elements go back through value_text, so nested arrays format
// the same way. With 20 elements the text ends ", ... 20 items]" after the sixteenth.
std::string value_text(const opcua::Variant& value) {
  if (value.is_empty()) return "<empty>";
  if (value.is_scalar()) return scalar_text(value);
  const std::size_t n = value.array_length();
  std::string text = "[";
  for (std::size_t i = 0; i < n && i < kArrayShown; ++i) {
    if (i > 0) text += ", ";
    text += value_text(value.element(i));
  }
  if (n > kArrayShown) text += fmt::format(", ... {} items", n);
  text += ']';
  return text;
}

}  // namespace korvo
