#pragma once

#include <cstdint>

namespace opcua {

// Limits enforced while decoding, set per connection. A length over a limit
// is BadEncodingLimitsExceeded; 0 means no limit of its own (every length is
// still bounded by the bytes actually present, so a forged length never
// causes a large allocation).
struct DecodeLimits {
  std::uint32_t max_string_length = 16 * 1024 * 1024;       // bytes of a String / XmlElement
  std::uint32_t max_byte_string_length = 16 * 1024 * 1024;  // bytes of a ByteString
  std::uint32_t max_array_length = 1'000'000;               // elements of any array
  // Nesting of Variant, DataValue, ExtensionObject and DiagnosticInfo.
  std::uint32_t max_depth = 64;
};

}  // namespace opcua
