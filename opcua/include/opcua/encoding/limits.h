#pragma once

#include <cstdint>

namespace opcua {

// Limits enforced while decoding, set per connection. A length over a limit
// is BadEncodingLimitsExceeded; for lengths 0 means no limit of its own (every
// length is still bounded by the bytes actually present, so a forged length
// never causes a large allocation).
struct DecodeLimits {
  std::uint32_t max_string_length = 16 * 1024 * 1024;       // bytes of a String / XmlElement
  std::uint32_t max_byte_string_length = 16 * 1024 * 1024;  // bytes of a ByteString
  std::uint32_t max_array_length = 1'000'000;               // elements of any array
  // Nesting of Variant, DataValue, ExtensionObject and DiagnosticInfo. This
  // one is always bounded, to keep the decoder's recursion off the end of the
  // stack: 0 means kMaxDepthCap, and larger values are cut to it.
  std::uint32_t max_depth = 64;

  static constexpr std::uint32_t kMaxDepthCap = 256;
  std::uint32_t effective_max_depth() const {
    return max_depth == 0 || max_depth > kMaxDepthCap ? kMaxDepthCap : max_depth;
  }
};

}  // namespace opcua
