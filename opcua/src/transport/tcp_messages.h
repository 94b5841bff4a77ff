#pragma once

// UA-TCP framing (OPC UA Part 6, 7.1): the 8-byte message header, the
// Hello/Acknowledge/Error messages and the negotiation of buffer sizes and
// limits. Pure functions over bytes, so they are tested without sockets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace opcua::tcp {

// Status codes of the transport (numeric values of OPC UA Part 4, 7.34).
namespace code {
inline constexpr std::uint32_t BadTcpMessageTypeInvalid = 0x807E0000u;
inline constexpr std::uint32_t BadTcpSecureChannelUnknown = 0x807F0000u;
inline constexpr std::uint32_t BadTcpMessageTooLarge = 0x80800000u;
inline constexpr std::uint32_t BadTcpNotEnoughResources = 0x80810000u;
inline constexpr std::uint32_t BadTcpInternalError = 0x80820000u;
inline constexpr std::uint32_t BadTcpEndpointUrlInvalid = 0x80830000u;
inline constexpr std::uint32_t BadProtocolVersionUnsupported = 0x80BE0000u;
inline constexpr std::uint32_t BadRequestTooLarge = 0x80B80000u;
inline constexpr std::uint32_t BadResponseTooLarge = 0x80B90000u;
inline constexpr std::uint32_t BadTimeout = 0x800A0000u;
inline constexpr std::uint32_t BadDecodingError = 0x80070000u;
inline constexpr std::uint32_t BadSecurityChecksFailed = 0x80130000u;
inline constexpr std::uint32_t BadSequenceNumberInvalid = 0x80880000u;
inline constexpr std::uint32_t BadSecureChannelIdInvalid = 0x80220000u;
inline constexpr std::uint32_t BadSecureChannelTokenUnknown = 0x80870000u;
inline constexpr std::uint32_t BadSecurityPolicyRejected = 0x80550000u;
inline constexpr std::uint32_t BadServerHalted = 0x800E0000u;
inline constexpr std::uint32_t BadTcpServerTooBusy = 0x807D0000u;
}  // namespace code

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kMinBufferSize = 8192;
inline constexpr std::size_t kMaxEndpointUrlLength = 4096;

enum class MessageType : std::uint8_t {
  Hello,
  Acknowledge,
  Error,
  ReverseHello,
  Message,
  Open,
  Close
};

struct Header {
  MessageType type;
  char chunk;          // 'F' final, 'C' intermediate, 'A' abort
  std::uint32_t size;  // the whole chunk, header included
};

// The header of a chunk, or the status for a malformed one (unknown type,
// unknown chunk type, a size smaller than the header or larger than `max_size`).
std::variant<Header, std::uint32_t> parse_header(std::span<const std::uint8_t> bytes,
                                                 std::uint32_t max_size);

struct Hello {
  std::uint32_t protocol_version = 0;
  std::uint32_t receive_buffer_size = 0;
  std::uint32_t send_buffer_size = 0;
  std::uint32_t max_message_size = 0;
  std::uint32_t max_chunk_count = 0;
  std::string endpoint_url;
};

// The body of a HEL message (after the header).
std::variant<Hello, std::uint32_t> decode_hello(std::span<const std::uint8_t> body);

// What this side accepts.
struct TransportLimits {
  std::uint32_t receive_buffer_size = 65535;
  std::uint32_t send_buffer_size = 65535;
  std::uint32_t max_message_size = 16777216;  // of a request; 0: no limit
  std::uint32_t max_chunk_count = 256;        // of a request; 0: no limit
};

// The outcome of a Hello: what this side may send and must accept.
struct Negotiated {
  std::uint32_t receive_buffer_size = 0;  // largest chunk we accept
  std::uint32_t send_buffer_size = 0;     // largest chunk we send
  std::uint32_t max_request_size = 0;     // 0: no limit
  std::uint32_t max_request_chunks = 0;   // 0: no limit
  std::uint32_t max_response_size = 0;    // what the client accepts; 0: no limit
  std::uint32_t max_response_chunks = 0;  // 0: no limit
};

std::variant<Negotiated, std::uint32_t> negotiate(const Hello& hello, const TransportLimits& own);

std::vector<std::uint8_t> encode_acknowledge(const Negotiated& negotiated);
std::vector<std::uint8_t> encode_error(std::uint32_t status, std::string_view reason);
std::vector<std::uint8_t> encode_hello(const Hello& hello);  // for tests and clients

// Little-endian helpers shared by the framing code.
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Writes the 8-byte header for a chunk of `type` into `out[0..8)`.
void write_header(std::uint8_t* out, MessageType type, char chunk, std::uint32_t size);

}  // namespace opcua::tcp
