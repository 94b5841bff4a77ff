/*
 * Takes OPC UA TCP secure-conversation chunks apart and builds them. On receive, parse_chunk reads
 * the channel id and security header, split_sequence takes the sequence header off the plaintext,
 * SequenceCheck checks the sequence numbers, and MessageAssembler joins C, F and A chunks by
 * request id under size and count limits. On send, max_body_size and append_chunks size and write
 * chunks through ChannelSecurity, taking numbers from a SequenceCounter. The encode_*_header
 * functions build the security header that append_chunks copies into every chunk.
 */
#include "transport/chunking.h"

#include <algorithm>
#include <cstring>

namespace opcua::tcp {
namespace {

// The sequence number is followed by the request id, four bytes each.
constexpr std::size_t kSequenceHeaderSize = 8;
// Both SequenceCheck and SequenceCounter treat a number above this as able to wrap.
constexpr std::uint32_t kWrapAbove = 4294966271u;  // UInt32 max - 1024

// Reads a String/ByteString of the asymmetric header; -1 is null.
bool read_bytes(std::span<const std::uint8_t> in, std::size_t& pos, std::vector<std::uint8_t>& out,
                bool& is_null) {
  // The function requires pos <= in.size(), since the subtraction is unsigned.
  if (in.size() - pos < 4) return false;
  const auto length = static_cast<std::int32_t>(get_u32(in.data() + pos));
  pos += 4;
  // Any negative length means null and 0 means empty, and out is left untouched in both cases.
  is_null = length < 0;
  if (length <= 0) return true;
  if (static_cast<std::size_t>(length) > in.size() - pos) return false;
  out.assign(in.begin() + static_cast<std::ptrdiff_t>(pos),
             in.begin() + static_cast<std::ptrdiff_t>(pos) + length);
  pos += static_cast<std::size_t>(length);
  return true;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto at = out.size();
  out.resize(at + 4);
  put_u32(out.data() + at, v);
}

void append_bytes(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size,
                  bool null) {
  if (null) {
    // Null is encoded as length -1.
    append_u32(out, 0xFFFFFFFFu);
    return;
  }
  append_u32(out, static_cast<std::uint32_t>(size));
  out.insert(out.end(), data, data + size);
}

}  // namespace

std::variant<ChunkParts, std::uint32_t> parse_chunk(std::span<const std::uint8_t> chunk,
                                                    const Header& header) {
  ChunkParts parts;
  parts.header = header;
  // The chunk must hold at least the message header and the channel id.
  if (chunk.size() < kHeaderSize + 4) return code::BadTcpInternalError;
  parts.channel_id = get_u32(chunk.data() + kHeaderSize);
  std::size_t pos = kHeaderSize + 4;
  if (header.type == MessageType::Open) {
    std::vector<std::uint8_t> uri;
    bool null = false;
    // The policy URI's null flag is discarded; only the certificate's flag is kept.
    if (!read_bytes(chunk, pos, uri, null)) return code::BadDecodingError;
    parts.asymmetric.policy_uri.assign(uri.begin(), uri.end());
    if (!read_bytes(chunk, pos, parts.asymmetric.sender_certificate,
                    parts.asymmetric.certificate_null)) {
      return code::BadDecodingError;
    }
    if (!read_bytes(chunk, pos, parts.asymmetric.receiver_thumbprint, null))
      return code::BadDecodingError;
  } else if (header.type == MessageType::Message || header.type == MessageType::Close) {
    if (chunk.size() - pos < 4) return code::BadTcpInternalError;
    parts.token_id = get_u32(chunk.data() + pos);
    pos += 4;
  } else {
    return code::BadTcpMessageTypeInvalid;
  }
  // security_end is the offset of the first byte after the security header.
  parts.security_end = pos;
  return parts;
}

std::variant<SequencedBody, std::uint32_t> split_sequence(std::span<const std::uint8_t> plain) {
  if (plain.size() < kSequenceHeaderSize) return code::BadTcpInternalError;
  SequencedBody s;
  s.sequence_number = get_u32(plain.data());
  s.request_id = get_u32(plain.data() + 4);
  // body views plain's storage and is valid only while that storage lives.
  s.body = plain.subspan(kSequenceHeaderSize);
  return s;
}

bool SequenceCheck::accept(std::uint32_t number) {
  // The first number is accepted whatever its value.
  if (!started_) {
    started_ = true;
    last_ = number;
    return true;
  }
  // After 7, only 8 passes. At 0xFFFFFFFF, last_ + 1 would wrap to 0, so that case is excluded
  // here. A last_ above kWrapAbove, such as 4294966300, also accepts any number below 1024, such
  // as 5.
  const bool next = last_ != 0xFFFFFFFFu && number == last_ + 1;
  const bool wrapped = last_ > kWrapAbove && number < 1024;
  if (!next && !wrapped) return false;
  last_ = number;
  return true;
}

std::uint32_t SequenceCounter::next() {
  const auto n = next_;
  // For example, 4294966272 is returned and the counter restarts at 1, so 0 is never handed out.
  next_ = n > kWrapAbove ? 1 : n + 1;
  return n;
}

MessageAssembler::Result MessageAssembler::add(char chunk_type, std::uint32_t request_id,
                                               std::span<const std::uint8_t> body) {
  auto it = partial_.find(request_id);
  // An abort frees the request's buffered bytes. It reports Aborted even for an id that has no
  // partial message.
  if (chunk_type == 'A') {
    if (it != partial_.end()) {
      buffered_ -= it->second.body.size();
      partial_.erase(it);
    }
    return Aborted{request_id};
  }
  if (it == partial_.end()) {
    // The count of partial messages is checked only when a new one would start.
    if (partial_.size() >= kMaxPartialMessages) return code::BadTcpNotEnoughResources;
    if (chunk_type == 'F') {
      // A message of one chunk, the usual request: handed on in place.
      if (max_size_ != 0 && (body.size() > max_size_ || buffered_ + body.size() > max_size_)) {
        return code::BadRequestTooLarge;
      }
      return Complete{request_id, body, {}};
    }
    it = partial_.emplace(request_id, Partial{}).first;
  }
  auto& p = it->second;
  ++p.chunks;
  const auto size = p.body.size() + body.size();
  // The buffered bytes of all partial messages together stay within one
  // message's limit, so a peer cannot make us hold many large halves.
  if ((max_chunks_ != 0 && p.chunks > max_chunks_) ||
      (max_size_ != 0 && (size > max_size_ || buffered_ + body.size() > max_size_))) {
    // A refused message is dropped entirely, and its bytes leave buffered_.
    buffered_ -= p.body.size();
    partial_.erase(it);
    return code::BadRequestTooLarge;
  }
  if (p.body.capacity() < size) {
    // The chunks of a large request usually follow at the chunk size: the
    // first makes room for four, and each growth after at least doubles.
    // Growing one chunk at a time copied a 190 KB request of three chunks
    // once more than it had bytes.
    std::size_t room = p.body.empty() ? body.size() * 4 : p.body.capacity() * 2;
    room = std::max<std::size_t>(room, size);
    // `size` is within the limit: checked above.
    if (max_size_ != 0) room = std::min<std::size_t>(room, max_size_);
    p.body.reserve(room);
  }
  p.body.insert(p.body.end(), body.begin(), body.end());
  buffered_ += body.size();
  if (chunk_type == 'C') return Pending{};
  // done.body views done.owned's buffer, which the move into owned took from p.body without
  // copying.
  Complete done{request_id, {}, std::move(p.body)};
  done.body = done.owned;
  buffered_ -= done.owned.size();
  partial_.erase(it);
  return done;
}

std::size_t max_body_size(const SendLimits& limits, std::size_t security_header_size,
                          ChannelSecurity& security) {
  // A max_message_size of 0 means no limit.
  std::size_t limit = limits.max_message_size;
  if (limits.max_chunk_count != 0) {
    const std::size_t plain_max =
        security.max_plain_size(limits.chunk_size, kHeaderSize + security_header_size, false);
    const std::size_t per_chunk =
        plain_max > kSequenceHeaderSize ? plain_max - kSequenceHeaderSize : 0;
    // For example, a plain_max of 8184 leaves 8176 per chunk, and with a max_chunk_count of 4 that
    // gives 32704. The max with 1 keeps a zero per-chunk size from yielding 0, which would read as
    // no limit.
    const std::size_t by_chunks = std::max<std::size_t>(1, per_chunk * limits.max_chunk_count);
    if (limit == 0 || by_chunks < limit) limit = by_chunks;
  }
  return limit;
}

std::uint32_t append_chunks(std::vector<std::uint8_t>& out, MessageType type,
                            std::span<const std::uint8_t> security_header, std::uint32_t request_id,
                            std::span<const std::uint8_t> body, const SendLimits& limits,
                            SequenceCounter& sequence, ChannelSecurity& security) {
  const bool asymmetric = type == MessageType::Open;
  // Message chunks are refused as responses; Open and Close chunks are refused as requests.
  const auto too_large =
      type == MessageType::Message ? code::BadResponseTooLarge : code::BadRequestTooLarge;
  if (limits.max_message_size != 0 && body.size() > limits.max_message_size) return too_large;
  const std::size_t header_size = kHeaderSize + security_header.size();
  const std::size_t plain_max = security.max_plain_size(limits.chunk_size, header_size, asymmetric);
  if (plain_max <= kSequenceHeaderSize) return code::BadTcpInternalError;
  const std::size_t per_chunk = plain_max - kSequenceHeaderSize;
  // This is a ceiling division, and an empty body still takes one chunk. For example, 20000 bytes
  // at 8176 per chunk makes 3 chunks.
  const std::size_t chunks = body.empty() ? 1 : (body.size() + per_chunk - 1) / per_chunk;
  if (limits.max_chunk_count != 0 && chunks > limits.max_chunk_count) return too_large;

  std::size_t offset = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t part = std::min(per_chunk, body.size() - offset);
    const std::size_t plain = kSequenceHeaderSize + part;
    const std::size_t size = security.secured_size(header_size, plain, asymmetric);
    const std::size_t at = out.size();
    out.resize(at + size);
    auto* p = out.data() + at;
    // The last chunk is marked 'F' and the others 'C'. The size written is the secured size that
    // ChannelSecurity reports.
    write_header(p, type, i + 1 == chunks ? 'F' : 'C', static_cast<std::uint32_t>(size));
    std::memcpy(p + kHeaderSize, security_header.data(), security_header.size());
    // Each chunk takes its own sequence number, while the request id is the same in all of them.
    put_u32(p + header_size, sequence.next());
    put_u32(p + header_size + 4, request_id);
    if (part != 0) std::memcpy(p + header_size + kSequenceHeaderSize, body.data() + offset, part);
    // Chunks are secured in place. If one fails, it is cut from out while earlier chunks stay, and
    // the status is returned.
    if (const auto status = security.secure(p, header_size, plain, asymmetric); status != 0) {
      out.resize(at);
      return status;
    }
    offset += part;
  }
  return 0;
}

std::vector<std::uint8_t> encode_asymmetric_header(std::uint32_t channel_id,
                                                   const AsymmetricHeader& h) {
  std::vector<std::uint8_t> out;
  append_u32(out, channel_id);
  // The policy URI is never written as null.
  append_bytes(out, reinterpret_cast<const std::uint8_t*>(h.policy_uri.data()), h.policy_uri.size(),
               false);
  append_bytes(out, h.sender_certificate.data(), h.sender_certificate.size(),
               h.sender_certificate.empty());
  append_bytes(out, h.receiver_thumbprint.data(), h.receiver_thumbprint.size(),
               h.receiver_thumbprint.empty());
  return out;
}

std::array<std::uint8_t, 8> encode_symmetric_header(std::uint32_t channel_id,
                                                    std::uint32_t token_id) {
  // Both values are written in little-endian order, the channel id first.
  std::array<std::uint8_t, 8> out;
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(channel_id >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(token_id >> (8 * i));
  }
  return out;
}

}  // namespace opcua::tcp
