/*
 * Builds and parses UA-TCP framing. Outgoing messages follow one pattern: start writes a
 * final-chunk header with size 0, the body is appended as little-endian words, and finish patches
 * the real total size into bytes 4..8. parse_header checks the 8-byte header against the type
 * table, the chunk letter and the size bounds. decode_hello reads a HEL body, negotiate combines
 * it with our own limits, and encode_acknowledge sends the result back. Every failure comes back
 * as the status-code alternative of the variant.
 */
#include "transport/tcp_messages.h"

#include <algorithm>
#include <cstring>

namespace opcua::tcp {
namespace {

// Used in both directions: type_text reads it from enum to letters, and parse_header reads it from
// letters to enum.
struct TypeName {
  const char* text;
  MessageType type;
};
constexpr TypeName kTypes[] = {
    {"HEL", MessageType::Hello},   {"ACK", MessageType::Acknowledge},
    {"ERR", MessageType::Error},   {"RHE", MessageType::ReverseHello},
    {"MSG", MessageType::Message}, {"OPN", MessageType::Open},
    {"CLO", MessageType::Close},
};

// All seven enumerators are in the table, so the "ERR" fallback is reached only for a value
// outside the enum.
const char* type_text(MessageType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.text;
  }
  return "ERR";
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto at = out.size();
  out.resize(at + 4);
  put_u32(out.data() + at, v);
}

// The size written here is a placeholder; finish must run after the last append.
std::vector<std::uint8_t> start(MessageType type) {
  std::vector<std::uint8_t> out(kHeaderSize);
  write_header(out.data(), type, 'F', 0);
  return out;
}

// Writes the vector's whole length, header included, into the size field. Calling it before the
// body is complete would announce a short message.
void finish(std::vector<std::uint8_t>& out) {
  put_u32(out.data() + 4, static_cast<std::uint32_t>(out.size()));
}

// Non-zero limits are the tighter of both sides; 0 means "no limit".
std::uint32_t tighter(std::uint32_t a, std::uint32_t b) {
  // Example: tighter(0, 65535) is 65535 and tighter(1000, 500) is 500; the result is 0, meaning no
  // limit, only when both are 0.
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

// The caller must provide at least 8 writable bytes; exactly three type letters are copied, with
// no terminator.
void write_header(std::uint8_t* out, MessageType type, char chunk, std::uint32_t size) {
  std::memcpy(out, type_text(type), 3);
  out[3] = static_cast<std::uint8_t>(chunk);
  put_u32(out + 4, size);
}

// Only the first 8 bytes are read; the body is not checked here.
std::variant<Header, std::uint32_t> parse_header(std::span<const std::uint8_t> bytes,
                                                 std::uint32_t max_size) {
  if (bytes.size() < kHeaderSize) return code::BadTcpInternalError;
  Header h{};
  bool known = false;
  for (const auto& t : kTypes) {
    if (std::memcmp(bytes.data(), t.text, 3) == 0) {
      h.type = t.type;
      known = true;
      break;
    }
  }
  if (!known) return code::BadTcpMessageTypeInvalid;
  h.chunk = static_cast<char>(bytes[3]);
  if (h.chunk != 'F' && h.chunk != 'C' && h.chunk != 'A') return code::BadTcpMessageTypeInvalid;
  // Only secure-channel messages may be split into chunks.
  const bool chunked =
      h.type == MessageType::Message || h.type == MessageType::Open || h.type == MessageType::Close;
  // HEL, ACK, ERR and RHE must arrive as one final chunk.
  if (!chunked && h.chunk != 'F') return code::BadTcpMessageTypeInvalid;
  h.size = get_u32(bytes.data() + 4);
  if (h.size < kHeaderSize) return code::BadTcpInternalError;
  // A max_size of 0 turns the upper bound off.
  if (max_size != 0 && h.size > max_size) return code::BadTcpMessageTooLarge;
  return h;
}

// The fixed part is 24 bytes: five u32 fields and the endpoint URL's length. Example: a 16-byte
// URL requires a body of exactly 40 bytes, and trailing bytes are rejected.
std::variant<Hello, std::uint32_t> decode_hello(std::span<const std::uint8_t> body) {
  if (body.size() < 24) return code::BadTcpInternalError;
  Hello h;
  const auto* p = body.data();
  h.protocol_version = get_u32(p);
  h.receive_buffer_size = get_u32(p + 4);
  h.send_buffer_size = get_u32(p + 8);
  h.max_message_size = get_u32(p + 12);
  h.max_chunk_count = get_u32(p + 16);
  const auto length = static_cast<std::int32_t>(get_u32(p + 20));
  // A negative length is a null URL, so endpoint_url stays empty and nothing may follow.
  if (length < 0) {
    if (body.size() != 24) return code::BadTcpInternalError;
    return h;
  }
  // Checked before the size match, so an overlong URL gets its own status rather than
  // BadTcpInternalError.
  if (static_cast<std::size_t>(length) > kMaxEndpointUrlLength)
    return code::BadTcpEndpointUrlInvalid;
  if (body.size() != 24 + static_cast<std::size_t>(length)) return code::BadTcpInternalError;
  h.endpoint_url.assign(reinterpret_cast<const char*>(p + 24), static_cast<std::size_t>(length));
  return h;
}

std::variant<Negotiated, std::uint32_t> negotiate(const Hello& hello, const TransportLimits& own) {
  // Protocol version 0 is the only one; a client speaking a newer version
  // still gets our version back and may decide itself.
  if (hello.receive_buffer_size < kMinBufferSize || hello.send_buffer_size < kMinBufferSize) {
    return code::BadTcpNotEnoughResources;
  }
  Negotiated n;
  // Our receive size is capped by what the client sends and raised to at least 8192. Example: ours
  // 65535 and the client's send size 16384 give 16384.
  n.receive_buffer_size =
      std::max(kMinBufferSize, std::min(own.receive_buffer_size, hello.send_buffer_size));
  n.send_buffer_size =
      std::max(kMinBufferSize, std::min(own.send_buffer_size, hello.receive_buffer_size));
  n.max_request_size = own.max_message_size;
  n.max_request_chunks = own.max_chunk_count;
  // Clients check that the chunk count carries a whole message of the
  // announced size; it does, with the room the symmetric headers leave.
  if (n.max_request_chunks != 0 && n.max_request_size != 0) {
    constexpr std::uint64_t kChunkOverhead = kHeaderSize + 8 + 8;  // channel, token; sequence
    // receive_buffer_size is at least 8192, so room is at least 8168 and cannot underflow.
    // Example: 8192 and a 16777216-byte limit give needed = 2055, which raises a chunk count of
    // 256 to 2055.
    const std::uint64_t room = n.receive_buffer_size - kChunkOverhead;
    const auto needed = (std::uint64_t{n.max_request_size} + room - 1) / room;
    n.max_request_chunks =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(n.max_request_chunks, needed));
  }
  n.max_response_size = hello.max_message_size;
  n.max_response_chunks = hello.max_chunk_count;
  // A response is never larger than we are willing to build.
  n.max_response_size = tighter(n.max_response_size, own.max_message_size);
  n.max_response_chunks = tighter(n.max_response_chunks, own.max_chunk_count);
  return n;
}

// The body is 20 bytes: version 0, then the four values, for a 28-byte message.
std::vector<std::uint8_t> encode_acknowledge(const Negotiated& n) {
  auto out = start(MessageType::Acknowledge);
  append_u32(out, 0);
  append_u32(out, n.receive_buffer_size);
  append_u32(out, n.send_buffer_size);
  append_u32(out, n.max_request_size);
  append_u32(out, n.max_request_chunks);
  finish(out);
  return out;
}

std::vector<std::uint8_t> encode_error(std::uint32_t status, std::string_view reason) {
  auto out = start(MessageType::Error);
  append_u32(out, status);
  // The reason is at most 4096 bytes (OPC UA Part 6, 7.1.2.5).
  reason = reason.substr(0, 4096);
  append_u32(out, static_cast<std::uint32_t>(reason.size()));
  out.insert(out.end(), reason.begin(), reason.end());
  finish(out);
  return out;
}

// An empty URL is written with length 0, not -1; decode_hello yields an empty string either way.
std::vector<std::uint8_t> encode_hello(const Hello& h) {
  auto out = start(MessageType::Hello);
  append_u32(out, h.protocol_version);
  append_u32(out, h.receive_buffer_size);
  append_u32(out, h.send_buffer_size);
  append_u32(out, h.max_message_size);
  append_u32(out, h.max_chunk_count);
  append_u32(out, static_cast<std::uint32_t>(h.endpoint_url.size()));
  out.insert(out.end(), h.endpoint_url.begin(), h.endpoint_url.end());
  finish(out);
  return out;
}

}  // namespace opcua::tcp
