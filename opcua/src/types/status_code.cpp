#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "opcua/status_code.h"
#include "status_code_table.h"

namespace opcua {

std::string_view StatusCode::name() const {
  const std::uint32_t key = code_ & kCodeMask;
  const auto* begin = detail::kStatusCodeNames;
  const auto* end = begin + detail::kStatusCodeNameCount;
  const auto* it = std::lower_bound(
      begin, end, key, [](const detail::StatusCodeName& e, std::uint32_t k) { return e.code < k; });
  if (it != end && it->code == key) return it->name;
  return {};
}

std::string StatusCode::to_string() const {
  std::string text;
  const std::string_view n = name();
  if (n.empty()) {
    text = fmt::format("0x{:08X}", code_ & kCodeMask);
  } else {
    text = n;
  }
  std::uint32_t rest = code_ & 0xFFFFu;
  auto flag = [&](std::uint32_t bits, std::string_view flag_name) {
    rest &= ~bits;
    text += ", ";
    text += flag_name;
  };
  if (code_ & kStructureChanged) flag(kStructureChanged, "StructureChanged");
  if (code_ & kSemanticsChanged) flag(kSemanticsChanged, "SemanticsChanged");
  if (has_data_value_info()) {
    rest &= ~kInfoTypeMask;
    switch (code_ & kLimitMask) {
      case kLimitLow:
        flag(kLimitLow, "LimitLow");
        break;
      case kLimitHigh:
        flag(kLimitHigh, "LimitHigh");
        break;
      case kLimitConstant:
        flag(kLimitConstant, "LimitConstant");
        break;
      default:
        break;
    }
    if (code_ & kOverflow) flag(kOverflow, "Overflow");
    switch (code_ & 0x3u) {
      case 1:
        flag(0x1u, "HistorianCalculated");
        break;
      case 2:
        flag(0x2u, "HistorianInterpolated");
        break;
      default:
        break;  // 0 is Raw; 3 is reserved and shows in the rest
    }
    if (code_ & 0x4u) flag(0x4u, "HistorianPartial");
    if (code_ & 0x8u) flag(0x8u, "HistorianExtraData");
    if (code_ & 0x10u) flag(0x10u, "HistorianMultiValue");
  }
  if (rest != 0) text += fmt::format(", 0x{:04X}", rest);
  text += fmt::format(" ({})", code_);
  return text;
}

bool status_code_from_name(std::string_view name, StatusCode& out) {
  for (std::size_t i = 0; i < detail::kStatusCodeNameCount; ++i) {
    if (name == detail::kStatusCodeNames[i].name) {
      out = StatusCode(detail::kStatusCodeNames[i].code);
      return true;
    }
  }
  return false;
}

}  // namespace opcua
