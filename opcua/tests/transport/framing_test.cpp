/*
 * Tests the UA TCP framing layer: header parsing, decoding and negotiation of Hello messages, the
 * ACK and ERR layouts, sequence-number checks, reassembly of chunked requests, and splitting
 * bodies into chunks. The round_trip helper follows the receive path a server takes: append_chunks
 * writes the chunks, then for each chunk parse_header, parse_chunk and split_sequence run,
 * SequenceCheck checks the number, and MessageAssembler gathers the pieces. The helper returns the
 * reassembled body and how many chunks it took, so the chunking tests can compare both.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "transport/chunking.h"
#include "transport/tcp_messages.h"

namespace opcua::tcp {
namespace {

// Writes only the 8-byte message header: 3 type bytes, the chunk character, and the size at offset
// 4. The size is whatever the case claims, not the real length, so parse_header is judged on the
// claimed size alone.
std::vector<std::uint8_t> header_bytes(const char* type, char chunk, std::uint32_t size) {
  std::vector<std::uint8_t> out(8);
  std::memcpy(out.data(), type, 3);
  out[3] = static_cast<std::uint8_t>(chunk);
  put_u32(out.data() + 4, size);
  return out;
}

TEST(UaTcpHeader, RejectsMalformedHeaders) {
  struct Case {
    const char* type;
    char chunk;
    std::uint32_t size;
    std::uint32_t expected;  // 0: accepted
  };
  // 7 is one byte short of the 8-byte header itself, and 8193 is one byte over the 8192 limit
  // passed to parse_header below.
  const Case cases[] = {
      {"MSG", 'F', 100, 0},
      {"MSG", 'C', 100, 0},
      {"OPN", 'A', 100, 0},
      {"HEL", 'F', 100, 0},
      {"HEL", 'C', 100,
       code::BadTcpMessageTypeInvalid},  // only secure-channel messages are chunked
      {"XYZ", 'F', 100, code::BadTcpMessageTypeInvalid},
      {"MSG", 'X', 100, code::BadTcpMessageTypeInvalid},
      {"MSG", 'F', 7, code::BadTcpInternalError},
      {"MSG", 'F', 8193, code::BadTcpMessageTooLarge},
  };
  for (const auto& c : cases) {
    const auto bytes = header_bytes(c.type, c.chunk, c.size);
    // The second argument is the largest chunk size allowed, so a size of 8192 would pass and 8193
    // fails.
    const auto result = parse_header(bytes, 8192);
    if (c.expected == 0) {
      ASSERT_TRUE(std::holds_alternative<Header>(result)) << c.type << c.chunk << c.size;
      EXPECT_EQ(std::get<Header>(result).size, c.size);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::uint32_t>(result)) << c.type << c.chunk << c.size;
      EXPECT_EQ(std::get<std::uint32_t>(result), c.expected) << c.type << c.chunk << c.size;
    }
  }
}

TEST(UaTcpHello, DecodesAndRejectsForgedUrlLengths) {
  // The fields are protocol version 0, receive buffer 65536, send buffer 32768, and 0 for both the
  // message size and the chunk count, followed by the URL.
  Hello h{0, 65536, 32768, 0, 0, "opc.tcp://host:4840/"};
  auto bytes = encode_hello(h);
  // decode_hello takes the body without the 8-byte message header.
  std::span<const std::uint8_t> body(bytes.data() + 8, bytes.size() - 8);
  auto decoded = decode_hello(body);
  ASSERT_TRUE(std::holds_alternative<Hello>(decoded));
  EXPECT_EQ(std::get<Hello>(decoded).endpoint_url, h.endpoint_url);
  EXPECT_EQ(std::get<Hello>(decoded).send_buffer_size, 32768u);

  // A URL length beyond the body, one beyond 4096 bytes and a truncated body.
  auto forged = bytes;
  // Offset 8 + 20 skips the message header and the five UInt32 fields before it, which lands on
  // the URL length. 1000 bytes are more than the body holds.
  put_u32(forged.data() + 8 + 20, 1000);
  EXPECT_EQ(std::get<std::uint32_t>(decode_hello({forged.data() + 8, forged.size() - 8})),
            code::BadTcpInternalError);
  // 5000 is also beyond the body, yet the result is the URL error rather than the internal error.
  // So the 4096-byte cap decides first.
  put_u32(forged.data() + 8 + 20, 5000);
  EXPECT_EQ(std::get<std::uint32_t>(decode_hello({forged.data() + 8, forged.size() - 8})),
            code::BadTcpEndpointUrlInvalid);
  // Ten bytes cut the body off in the middle of the fixed fields.
  EXPECT_EQ(std::get<std::uint32_t>(decode_hello(body.first(10))), code::BadTcpInternalError);
}

TEST(UaTcpHello, NegotiatesTheTighterSizes) {
  struct Case {
    Hello hello;
    TransportLimits own;
    Negotiated expected;
  };
  // Worked request counts: in the first case 16777216 / (65535 - 24 = 65511) is 256 with 6400
  // bytes left over, so 257 chunks. In the second case 16777216 / (8192 - 24 = 8168) is 2054 with
  // 144 bytes left over, so 2055. A zero size or count in either the Hello or our own limits means
  // no limit, so those pass through as 0.
  const Case cases[] = {
      // The server never sends chunks larger than the client receives, and
      // the response limits come from the client unless ours are tighter.
      // The announced chunk count carries a whole message of the announced
      // size in chunks of the receive buffer less 24 header bytes.
      {{0, 16384, 65535, 0, 0, ""},
       {65535, 65535, 16777216, 256},
       {65535, 16384, 16777216, 257, 16777216, 256}},
      {{0, 65535, 8192, 1000000, 10, ""},
       {65535, 65535, 16777216, 256},
       {8192, 65535, 16777216, 2055, 1000000, 10}},
      {{0, 1 << 20, 1 << 20, 0, 0, ""}, {65535, 65535, 0, 0}, {65535, 65535, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto n = std::get<Negotiated>(negotiate(c.hello, c.own));
    EXPECT_EQ(n.receive_buffer_size, c.expected.receive_buffer_size);
    EXPECT_EQ(n.send_buffer_size, c.expected.send_buffer_size);
    EXPECT_EQ(n.max_request_size, c.expected.max_request_size);
    EXPECT_EQ(n.max_request_chunks, c.expected.max_request_chunks);
    EXPECT_EQ(n.max_response_size, c.expected.max_response_size);
    EXPECT_EQ(n.max_response_chunks, c.expected.max_response_chunks);
  }
  // Buffers below the protocol minimum of 8192 bytes are refused.
  EXPECT_EQ(std::get<std::uint32_t>(negotiate({0, 4096, 65535, 0, 0, ""}, {})),
            code::BadTcpNotEnoughResources);
}

TEST(UaTcpMessages, AcknowledgeAndErrorLayout) {
  // The arguments are version 0, receive 65535, send 8192, max message 1000 and max chunks 5. The
  // encoding is the 8-byte header plus five UInt32 fields, 28 bytes in all.
  const auto ack = encode_acknowledge({65535, 8192, 1000, 5, 0, 0});
  ASSERT_EQ(ack.size(), 28u);
  EXPECT_EQ(std::memcmp(ack.data(), "ACKF", 4), 0);
  EXPECT_EQ(get_u32(ack.data() + 4), 28u);
  EXPECT_EQ(get_u32(ack.data() + 8), 0u);       // protocol version
  EXPECT_EQ(get_u32(ack.data() + 12), 65535u);  // receive buffer
  EXPECT_EQ(get_u32(ack.data() + 16), 8192u);   // send buffer
  EXPECT_EQ(get_u32(ack.data() + 20), 1000u);   // max message size
  EXPECT_EQ(get_u32(ack.data() + 24), 5u);      // max chunk count

  const auto err = encode_error(code::BadTcpMessageTooLarge, "too big");
  EXPECT_EQ(std::memcmp(err.data(), "ERRF", 4), 0);
  // The size field covers the whole encoding, status code and reason string included.
  EXPECT_EQ(get_u32(err.data() + 4), err.size());
  EXPECT_EQ(get_u32(err.data() + 8), code::BadTcpMessageTooLarge);
  // After the status code comes the reason's length: "too big" is 7 bytes.
  EXPECT_EQ(get_u32(err.data() + 12), 7u);
}

// The first number sets the baseline, and each later number must be exactly one more than the
// last.
TEST(SequenceNumbers, FollowOnAndWrapAround) {
  SequenceCheck check;
  EXPECT_TRUE(check.accept(50));
  EXPECT_TRUE(check.accept(51));
  EXPECT_FALSE(check.accept(51));  // repeated
  EXPECT_FALSE(check.accept(53));  // gap

  SequenceCheck high;
  // 4294966272 is 2^32 - 1024, just above the wrap threshold, so a restart at a small number is
  // allowed. 4294966000 lies 271 below the threshold, so the same restart is refused.
  EXPECT_TRUE(high.accept(4294966272u));
  EXPECT_TRUE(high.accept(3));  // wraps only above UInt32 max - 1024
  SequenceCheck low;
  EXPECT_TRUE(low.accept(4294966000u));
  EXPECT_FALSE(low.accept(1));

  SequenceCounter counter;
  // A fresh counter hands out 1 first, not 0.
  EXPECT_EQ(counter.next(), 1u);
  EXPECT_EQ(counter.next(), 2u);
}

TEST(MessageAssembler, AssemblesInterleavedRequestsAndEnforcesLimits) {
  const std::vector<std::uint8_t> part(100, 7);
  // Limits are 250 body bytes and 3 chunks per message. Request 1 completes with its two 100-byte
  // parts, and the abort drops request 2's 10 buffered bytes.
  MessageAssembler a(250, 3);
  EXPECT_TRUE(std::holds_alternative<MessageAssembler::Pending>(a.add('C', 1, part)));
  EXPECT_TRUE(
      std::holds_alternative<MessageAssembler::Pending>(a.add('C', 2, std::span(part).first(10))));
  auto done = a.add('F', 1, part);
  ASSERT_TRUE(std::holds_alternative<MessageAssembler::Complete>(done));
  EXPECT_EQ(std::get<MessageAssembler::Complete>(done).body.size(), 200u);
  EXPECT_TRUE(std::holds_alternative<MessageAssembler::Aborted>(a.add('A', 2, {})));
  EXPECT_EQ(a.buffered(), 0u);
  // A message of one chunk is handed on in place, within the same limits.
  auto single = a.add('F', 5, part);
  ASSERT_TRUE(std::holds_alternative<MessageAssembler::Complete>(single));
  // The Complete body points into the caller's buffer rather than a copy, so it is valid only
  // while that buffer lives.
  EXPECT_EQ(std::get<MessageAssembler::Complete>(single).body.data(), part.data());
  EXPECT_EQ(std::get<MessageAssembler::Complete>(single).body.size(), part.size());
  const std::vector<std::uint8_t> large(251, 7);
  EXPECT_EQ(std::get<std::uint32_t>(a.add('F', 6, large)), code::BadRequestTooLarge);
  EXPECT_TRUE(std::holds_alternative<MessageAssembler::Pending>(a.add('C', 7, part)));
  // Request 8 alone would fit, but request 7 still holds 100 bytes, and 100 + 151 = 251 exceeds
  // the shared 250. The abort on the next line shows request 7 survived the refusal.
  EXPECT_EQ(std::get<std::uint32_t>(a.add('F', 8, std::span(part).first(151))),
            code::BadRequestTooLarge);
  EXPECT_TRUE(std::holds_alternative<MessageAssembler::Aborted>(a.add('A', 7, {})));

  // Too many bytes in one message, and too many chunks.
  EXPECT_TRUE(std::holds_alternative<MessageAssembler::Pending>(a.add('C', 3, part)));
  EXPECT_TRUE(std::holds_alternative<MessageAssembler::Pending>(a.add('C', 3, part)));
  // 300 bytes exceed 250. The refusal also drops request 3's two buffered parts, as buffered()
  // returning 0 shows.
  EXPECT_EQ(std::get<std::uint32_t>(a.add('F', 3, part)), code::BadRequestTooLarge);
  EXPECT_EQ(a.buffered(), 0u);
  const std::vector<std::uint8_t> tiny(1, 0);
  // Three continuation chunks plus a final one make 4, one over the limit of 3. The results of the
  // continuation calls are not checked.
  for (int i = 0; i < 3; ++i) a.add('C', 4, tiny);
  EXPECT_EQ(std::get<std::uint32_t>(a.add('F', 4, tiny)), code::BadRequestTooLarge);

  // Many half-sent messages together cannot exceed one message's limit.
  MessageAssembler b(250, 0);
  EXPECT_TRUE(std::holds_alternative<MessageAssembler::Pending>(b.add('C', 1, part)));
  EXPECT_TRUE(std::holds_alternative<MessageAssembler::Pending>(b.add('C', 2, part)));
  EXPECT_EQ(std::get<std::uint32_t>(b.add('C', 3, part)), code::BadRequestTooLarge);

  // And the number of half-sent messages is bounded.
  MessageAssembler c(0, 0);
  // Both limits are 0 here, so only the count of open requests stops the next one.
  for (std::uint32_t id = 0; id < kMaxPartialMessages; ++id) c.add('C', id, tiny);
  EXPECT_EQ(std::get<std::uint32_t>(c.add('C', 999, tiny)), code::BadTcpNotEnoughResources);
}

// Splits a message into chunks and feeds them back through the parser and
// the assembler, as the receiving side would.
std::vector<std::uint8_t> round_trip(std::span<const std::uint8_t> body, std::uint32_t chunk_size,
                                     std::size_t& chunks_seen) {
  NoneSecurity none;
  SequenceCounter counter;
  std::vector<std::uint8_t> wire;
  // Channel 5 and token 9 are checked back from every parsed chunk below.
  const auto sym = encode_symmetric_header(5, 9);
  // Limits of 0 for message size and chunk count leave only the chunk size to bind.
  EXPECT_EQ(
      append_chunks(wire, MessageType::Message, sym, 42, body, {chunk_size, 0, 0}, counter, none),
      0u);
  // Limits of 0 and 0, so only the chunk count seen and the body check decide.
  MessageAssembler assembler(0, 0);
  SequenceCheck check;
  std::size_t pos = 0;
  chunks_seen = 0;
  while (pos < wire.size()) {
    const auto header =
        std::get<Header>(parse_header({wire.data() + pos, wire.size() - pos}, chunk_size));
    EXPECT_LE(header.size, chunk_size);
    std::span<const std::uint8_t> chunk(wire.data() + pos, header.size);
    const auto parts = std::get<ChunkParts>(parse_chunk(chunk, header));
    EXPECT_EQ(parts.channel_id, 5u);
    EXPECT_EQ(parts.token_id, 9u);
    // security_end is where the sequence header starts. With NoneSecurity nothing follows the
    // body.
    const auto seq = std::get<SequencedBody>(split_sequence(chunk.subspan(parts.security_end)));
    EXPECT_TRUE(check.accept(seq.sequence_number));
    EXPECT_EQ(seq.request_id, 42u);
    ++chunks_seen;
    auto result = assembler.add(header.chunk, seq.request_id, seq.body);
    pos += header.size;
    if (auto* done = std::get_if<MessageAssembler::Complete>(&result)) {
      // A final chunk must also be the last bytes written, with no trailing data.
      EXPECT_EQ(pos, wire.size());
      return std::vector<std::uint8_t>(done->body.begin(), done->body.end());
    }
  }
  // Reached when the chunks run out without a final one.
  ADD_FAILURE() << "no final chunk";
  return {};
}

TEST(Chunking, SplitsAtTheBufferSizeAndReassembles) {
  // 8192-byte chunks carry 8192 - 8 - 8 - 8 = 8168 body bytes.
  struct Case {
    std::size_t body;
    std::size_t chunks;
  };
  // An empty body still goes out as one final chunk. 3 * 8168 + 5 needs three full chunks and a
  // fourth chunk of 5 bytes.
  const Case cases[] = {{0, 1}, {1, 1}, {8168, 1}, {8169, 2}, {3 * 8168 + 5, 4}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> body(c.body);
    // A position-dependent pattern, so misplaced or reordered bytes do not compare equal.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31);
    std::size_t chunks = 0;
    EXPECT_EQ(round_trip(body, 8192, chunks), body) << c.body;
    EXPECT_EQ(chunks, c.chunks) << c.body;
  }
}

TEST(Chunking, RefusesResponsesBeyondTheClientsLimits) {
  NoneSecurity none;
  SequenceCounter counter;
  std::vector<std::uint8_t> wire;
  const std::vector<std::uint8_t> body(20000);
  const auto sym = encode_symmetric_header(1, 1);
  // 20000 bytes exceed the 10000-byte message limit.
  EXPECT_EQ(
      append_chunks(wire, MessageType::Message, sym, 1, body, {8192, 10000, 0}, counter, none),
      code::BadResponseTooLarge);
  // 20000 bytes in 8168-byte pieces need 3 chunks, one more than allowed. The empty wire
  // afterwards shows that refusals write nothing.
  EXPECT_EQ(append_chunks(wire, MessageType::Message, sym, 1, body, {8192, 0, 2}, counter, none),
            code::BadResponseTooLarge);
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(append_chunks(wire, MessageType::Message, sym, 1, body, {8192, 0, 3}, counter, none),
            0u);
}

TEST(Chunking, ParsesTheAsymmetricHeaderAndRejectsForgedLengths) {
  AsymmetricHeader h;
  h.policy_uri = std::string(kSecurityPolicyNone);
  auto encoded = encode_asymmetric_header(0, h);
  std::vector<std::uint8_t> chunk(8);
  // The size field is left at 0. parse_chunk reads the size from the Header built below instead.
  write_header(chunk.data(), MessageType::Open, 'F', 0);
  chunk.insert(chunk.end(), encoded.begin(), encoded.end());
  // Eight zero bytes stand in the sequence header's place, so security_end should be 8 bytes short
  // of the end.
  chunk.resize(chunk.size() + 8);  // sequence header
  const Header header{MessageType::Open, 'F', static_cast<std::uint32_t>(chunk.size())};
  const auto parts = std::get<ChunkParts>(parse_chunk(chunk, header));
  EXPECT_EQ(parts.asymmetric.policy_uri, kSecurityPolicyNone);
  EXPECT_TRUE(parts.asymmetric.certificate_null);
  EXPECT_EQ(parts.security_end, chunk.size() - 8);

  // Offset 12 is the 8-byte message header plus the 4-byte field written from
  // encode_asymmetric_header's first argument. The policy URI's length follows it.
  put_u32(chunk.data() + 12, 0x7FFFFFF0u);  // policy URI length far beyond the chunk
  EXPECT_EQ(std::get<std::uint32_t>(parse_chunk(chunk, header)), code::BadDecodingError);
}

}  // namespace
}  // namespace opcua::tcp
