#pragma once

// OPC UA StatusCode (Part 4, 7.39; Part 6, 5.2.2.11): any 32-bit value.
// Bits 30-31 are the severity, 16-27 the sub-code, 14 and 15 the semantics-
// and structure-changed flags, 10-11 the info type and, when the info type is
// DataValue (01), bits 8-9 the limit, bit 7 overflow and bits 0-4 the
// historian flags. The named standard codes are in opcua/status_codes.h.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace opcua {

enum class Severity : std::uint8_t { Good, Uncertain, Bad };

class StatusCode {
 public:
  static constexpr std::uint32_t kSeverityMask = 0xC0000000u;
  static constexpr std::uint32_t kCodeMask = 0xFFFF0000u;  // severity and sub-code
  static constexpr std::uint32_t kStructureChanged = 0x00008000u;
  static constexpr std::uint32_t kSemanticsChanged = 0x00004000u;
  static constexpr std::uint32_t kInfoTypeDataValue = 0x00000400u;
  static constexpr std::uint32_t kInfoTypeMask = 0x00000C00u;
  static constexpr std::uint32_t kLimitMask = 0x00000300u;
  static constexpr std::uint32_t kLimitLow = 0x00000100u;
  static constexpr std::uint32_t kLimitHigh = 0x00000200u;
  static constexpr std::uint32_t kLimitConstant = 0x00000300u;
  static constexpr std::uint32_t kOverflow = 0x00000080u;
  static constexpr std::uint32_t kHistorianMask = 0x0000001Fu;

  constexpr StatusCode() = default;
  constexpr explicit StatusCode(std::uint32_t code) : code_(code) {}

  constexpr std::uint32_t code() const { return code_; }

  // Good below 0x40000000, Uncertain from 0x40000000, Bad with the top bit
  // set (the reserved severity 11 counts as Bad).
  constexpr Severity severity() const {
    if (code_ & 0x80000000u) return Severity::Bad;
    if (code_ & 0x40000000u) return Severity::Uncertain;
    return Severity::Good;
  }
  constexpr bool is_good() const { return severity() == Severity::Good; }
  constexpr bool is_uncertain() const { return severity() == Severity::Uncertain; }
  constexpr bool is_bad() const { return severity() == Severity::Bad; }
  constexpr bool is_not_good() const { return !is_good(); }

  // The 12-bit sub-code (bits 16-27).
  constexpr std::uint16_t sub_code() const { return (code_ >> 16) & 0x0FFF; }
  // The code without its info bits (the part the name table is keyed by).
  constexpr StatusCode without_info_bits() const { return StatusCode(code_ & kCodeMask); }
  // The low 16 bits: flags, info type and info bits.
  constexpr std::uint16_t info_bits() const { return code_ & 0xFFFF; }
  constexpr bool has_data_value_info() const {
    return (code_ & kInfoTypeMask) == kInfoTypeDataValue;
  }
  // The limit bits (kLimitLow/High/Constant) when the info type is DataValue.
  constexpr std::uint32_t limit() const { return has_data_value_info() ? code_ & kLimitMask : 0; }

  // The standard symbolic name of the code without info bits, or an empty
  // view when it is not a standard code.
  std::string_view name() const;

  // "Name (decimal)", e.g. "BadTimeout (2148139008)" and "Good (0)". Flags are
  // appended to the name, each after ", ", in this order: StructureChanged,
  // SemanticsChanged, LimitLow / LimitHigh / LimitConstant, Overflow,
  // HistorianCalculated / HistorianInterpolated, HistorianPartial,
  // HistorianExtraData, HistorianMultiValue; info bits that have no meaning
  // show as one hexadecimal "0x...." entry. A code not in the table shows its
  // hexadecimal value ("0x80AB1234") in place of the name, e.g.
  // "UncertainEngineeringUnitsExceeded, LimitHigh (1083442688)".
  std::string to_string() const;

  friend constexpr auto operator<=>(const StatusCode&, const StatusCode&) = default;

 private:
  std::uint32_t code_ = 0;
};

// Looks a standard code up by its symbolic name (exact spelling).
bool status_code_from_name(std::string_view name, StatusCode& out);

}  // namespace opcua

template <>
struct std::hash<opcua::StatusCode> {
  std::size_t operator()(const opcua::StatusCode& s) const noexcept { return s.code(); }
};
