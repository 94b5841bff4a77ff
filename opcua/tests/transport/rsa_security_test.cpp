// The chunk layer of the RSA policies, between a server and a client side
// made of the same class in its two roles.

#include "transport/rsa_security.h"

#include <gtest/gtest.h>

#include "../crypto/crypto_fixture.h"
#include "transport/chunking.h"

namespace opcua::tcp {
namespace {

using crypto::testing::self_signed;
using crypto::testing::test_key;
using Role = RsaChannelSecurity::Role;

// Every test loops over these three policies.
const SecurityPolicy kPolicies[] = {SecurityPolicy::Basic256Sha256,
                                    SecurityPolicy::Aes128Sha256RsaOaep,
                                    SecurityPolicy::Aes256Sha256RsaPss};

// Both ends of one channel, keys of the given sizes, one token installed.
struct Pair {
  // Each side holds its own key and a self-signed certificate of the other side's key. Both sides
  // install token 7 from the same two random values, so they must derive matching keys for the
  // round trips to pass.
  Pair(SecurityPolicy policy, MessageSecurityMode mode, unsigned server_bits = 2048,
       unsigned client_bits = 2048) {
    const auto& info = *crypto::policy_info(policy);
    auto server_key = test_key(server_bits, 0);
    auto client_key = test_key(client_bits, 1);
    server.emplace(info, mode, Role::Server, server_key,
                   self_signed(*client_key, "urn:test:client"));
    client.emplace(info, mode, Role::Client, client_key,
                   self_signed(*server_key, "urn:test:server"));
    const auto cn = crypto::random_bytes(32);
    const auto sn = crypto::random_bytes(32);
    server->install_token(7, cn, sn);
    client->install_token(7, cn, sn);
  }
  // Filled in the constructor body through emplace, after the keys and certificates exist.
  std::optional<RsaChannelSecurity> server;
  std::optional<RsaChannelSecurity> client;
};

// The symmetric header carries channel 5 and token 7, matching the token the Pair installs. The
// asymmetric header names the Basic256Sha256 URI whatever policy is under test.
std::vector<std::uint8_t> security_header(bool asymmetric) {
  if (!asymmetric) {
    const auto h = encode_symmetric_header(5, 7);
    return {h.begin(), h.end()};
  }
  AsymmetricHeader h;
  h.policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  return encode_asymmetric_header(5, h);
}

// Cuts `body` into chunks with `from`, then checks and reassembles them
// with `to`. The status of the first refused chunk, or 0.
std::uint32_t round_trip(RsaChannelSecurity& from, RsaChannelSecurity& to, bool asymmetric,
                         std::uint32_t chunk_size, const std::vector<std::uint8_t>& body,
                         std::vector<std::uint8_t>& received) {
  std::vector<std::uint8_t> wire;
  SequenceCounter counter;
  const auto type = asymmetric ? MessageType::Open : MessageType::Message;
  const auto header = security_header(asymmetric);
  // append_chunks secures each chunk through `from` and returns 0 or the first refusal.
  if (const auto s = append_chunks(wire, type, header, 1, body, {chunk_size, 0, 0}, counter, from);
      s != 0) {
    return s;
  }
  received.clear();
  std::size_t at = 0;
  while (at < wire.size()) {
    // With a limit of 0 these chunks pass parse_header. EXPECT_LE checks the size against
    // chunk_size instead.
    const auto h = std::get<Header>(parse_header(std::span(wire).subspan(at), 0));
    EXPECT_LE(h.size, chunk_size);
    // unsecure takes a writable pointer, so each chunk is copied out of the wire first.
    std::vector<std::uint8_t> chunk(wire.begin() + static_cast<std::ptrdiff_t>(at),
                                    wire.begin() + static_cast<std::ptrdiff_t>(at + h.size));
    at += h.size;
    const auto parts = std::get<ChunkParts>(parse_chunk(chunk, h));
    std::size_t plain = 0;
    // On success, plain is the length from security_end that holds the sequence header and the
    // body, with signature and padding excluded.
    if (const auto s =
            to.unsecure(chunk.data(), chunk.size(), parts.security_end, asymmetric, 7, plain);
        s != 0) {
      return s;
    }
    const auto seq = std::get<SequencedBody>(
        split_sequence(std::span<const std::uint8_t>(chunk.data() + parts.security_end, plain)));
    received.insert(received.end(), seq.body.begin(), seq.body.end());
  }
  return 0;
}

TEST(RsaChannelSecurity, SymmetricChunksRoundTripAroundEveryChunkBoundary) {
  for (const auto policy : kPolicies) {
    for (const auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
      Pair p(policy, mode);
      for (const std::uint32_t chunk_size : {8192u, 65535u}) {
        // The header size is the 8-byte message header plus the 8-byte symmetric header.
        // Subtracting 8 more leaves room for the sequence header, giving the body bytes one chunk
        // carries.
        const std::size_t per_chunk =
            p.server->max_plain_size(chunk_size, kHeaderSize + 8, false) - 8;
        // Lengths on each side of one, two and three chunk boundaries catch off-by-one errors in
        // padding and chunk counts.
        for (const std::size_t length :
             {std::size_t{0}, std::size_t{1}, per_chunk - 1, per_chunk, per_chunk + 1,
              2 * per_chunk - 1, 2 * per_chunk, 2 * per_chunk + 1, 3 * per_chunk + 17}) {
          SCOPED_TRACE(::testing::Message()
                       << security_policy_name(policy) << " mode " << static_cast<int>(mode)
                       << " chunk " << chunk_size << " length " << length);
          const auto body = crypto::random_bytes(length);
          std::vector<std::uint8_t> received;
          ASSERT_EQ(round_trip(*p.server, *p.client, false, chunk_size, body, received), 0u);
          EXPECT_EQ(received, body);
          ASSERT_EQ(round_trip(*p.client, *p.server, false, chunk_size, body, received), 0u);
          EXPECT_EQ(received, body);
        }
      }
    }
  }
}

TEST(RsaChannelSecurity, AsymmetricChunksRoundTripWithEveryKeySize) {
  struct Keys {
    unsigned server, client;
  };
  for (const auto policy : kPolicies) {
    // The asymmetric chunk capacity depends on both key sizes, so mixed pairs are included.
    for (const auto keys : {Keys{2048, 2048}, Keys{2048, 4096}, Keys{4096, 2048}, Keys{3072, 3072},
                            Keys{4096, 4096}}) {
      Pair p(policy, MessageSecurityMode::SignAndEncrypt, keys.server, keys.client);
      const std::uint32_t chunk_size = 8192;
      const auto header_size = kHeaderSize + security_header(true).size();
      // Each side is tried as the sender, and the other side reads.
      for (auto* side : {&*p.server, &*p.client}) {
        auto* other = side == &*p.server ? &*p.client : &*p.server;
        const std::size_t per_chunk = side->max_plain_size(chunk_size, header_size, true) - 8;
        for (const std::size_t length : {std::size_t{0}, per_chunk - 1, per_chunk, per_chunk + 1}) {
          SCOPED_TRACE(::testing::Message()
                       << security_policy_name(policy) << " keys " << keys.server << "/"
                       << keys.client << (side == &*p.server ? " server" : " client") << " length "
                       << length);
          const auto body = crypto::random_bytes(length);
          std::vector<std::uint8_t> received;
          ASSERT_EQ(round_trip(*side, *other, true, chunk_size, body, received), 0u);
          EXPECT_EQ(received, body);
        }
      }
    }
  }
}

// Secures one small chunk and returns it with its security header size.
std::pair<std::vector<std::uint8_t>, std::size_t> small_chunk(RsaChannelSecurity& from,
                                                              bool asymmetric) {
  std::vector<std::uint8_t> wire;
  SequenceCounter counter;
  const auto header = security_header(asymmetric);
  // The status is not checked: 40 bytes always fit in one 8192-byte chunk.
  append_chunks(wire, asymmetric ? MessageType::Open : MessageType::Message, header, 1,
                crypto::random_bytes(40), {8192, 0, 0}, counter, from);
  // The returned size is the offset from which unsecure checks the chunk.
  return {wire, kHeaderSize + header.size()};
}

TEST(RsaChannelSecurity, EveryChangedByteIsRefused) {
  for (const auto policy : kPolicies) {
    for (const auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
      Pair p(policy, mode);
      // The OPN chunk is the same in both modes: once is enough.
      for (const bool asymmetric : {false, true}) {
        if (asymmetric && mode == MessageSecurityMode::Sign) continue;
        const auto [chunk, header_size] = small_chunk(*p.client, asymmetric);
        std::size_t plain = 0;
        // unsecure works on a writable buffer, so the intact check runs on a copy, and `chunk`
        // stays pristine for every flipped copy below.
        auto intact = chunk;
        ASSERT_EQ(
            p.server->unsecure(intact.data(), intact.size(), header_size, asymmetric, 7, plain),
            0u);
        // The message header's size field is checked by the framing, not here.
        for (std::size_t i = kHeaderSize; i < chunk.size(); ++i) {
          auto changed = chunk;
          changed[i] ^= 0x01;
          EXPECT_EQ(
              p.server->unsecure(changed.data(), changed.size(), header_size, asymmetric, 7, plain),
              code::BadSecurityChecksFailed)
              << security_policy_name(policy) << (asymmetric ? " OPN" : " MSG") << " byte " << i;
        }
      }
    }
  }
}

// Builds a MSG chunk by hand under valid keys: the padding bytes are ours to
// spoil, the HMAC is right.
std::vector<std::uint8_t> chunk_with_padding(SecurityPolicy policy, std::size_t region,
                                             std::uint8_t padding_size, std::uint8_t fill,
                                             std::size_t cut = 0) {
  const auto& info = *crypto::policy_info(policy);
  const auto cn = std::vector<std::uint8_t>(32, 1);
  const auto sn = std::vector<std::uint8_t>(32, 2);
  // The derived bytes are split as a 32-byte signing key, the encrypting key, and a 16-byte IV.
  // The server reinstalls token 7 from these same two values below, so the valid case only passes
  // if both derive the same keys.
  const auto keys = crypto::p_sha256(sn, cn, 32 + info.encrypting_key_size + 16);
  const crypto::ByteView k(keys);
  crypto::SymmetricCipher cipher(k.first(32), k.subspan(32, info.encrypting_key_size),
                                 k.subspan(32 + info.encrypting_key_size, 16));
  const auto header = encode_symmetric_header(5, 7);
  std::vector<std::uint8_t> chunk(kHeaderSize + header.size() + region);
  write_header(chunk.data(), MessageType::Message, 'F', static_cast<std::uint32_t>(chunk.size()));
  std::copy(header.begin(), header.end(), chunk.begin() + kHeaderSize);
  const std::size_t h = kHeaderSize + header.size();
  std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(h), chunk.end(), fill);
  // The byte just before the 32-byte signature is the padding size. The padding bytes before it
  // come from `fill`.
  chunk[chunk.size() - 33] = padding_size;
  // The signature covers everything before it, headers included. Then the whole region, signature
  // included, is encrypted.
  cipher.sign({chunk.data(), chunk.size() - 32}, chunk.data() + chunk.size() - 32);
  cipher.encrypt(chunk.data() + h, region);
  // `cut` trims the ciphertext after encryption, producing a length that is not a whole number of
  // blocks.
  chunk.resize(chunk.size() - cut);
  return chunk;
}

TEST(RsaChannelSecurity, MalformedPaddingAndCutChunksAreRefused) {
  for (const auto policy : kPolicies) {
    Pair p(policy, MessageSecurityMode::SignAndEncrypt);
    const auto cn = std::vector<std::uint8_t>(32, 1);
    const auto sn = std::vector<std::uint8_t>(32, 2);
    // Replaces the Pair's random token-7 keys with the fixed ones chunk_with_padding uses.
    p.server->install_token(7, cn, sn);
    struct Case {
      const char* name;
      std::vector<std::uint8_t> chunk;
      std::uint32_t expected;
    };
    // 8-byte message header plus 8-byte symmetric header.
    const std::size_t h = kHeaderSize + 8;
    // With region 80 and signature 32: padding 60 needs 60 + 1 + 32 = 93 bytes, more than the
    // region. Padding 40 needs 73, leaving 7 bytes, less than the 8-byte sequence header. Region
    // 32 leaves no room for even the padding-size byte.
    const Case cases[] = {
        {"padding agrees", chunk_with_padding(policy, 80, 3, 3), 0},
        {"padding bytes disagree under a valid HMAC", chunk_with_padding(policy, 80, 3, 4),
         code::BadSecurityChecksFailed},
        {"padding larger than the data", chunk_with_padding(policy, 80, 60, 60),
         code::BadSecurityChecksFailed},
        {"padding eats the sequence header", chunk_with_padding(policy, 80, 40, 40),
         code::BadSecurityChecksFailed},
        {"not a whole number of blocks", chunk_with_padding(policy, 80, 3, 3, 5),
         code::BadSecurityChecksFailed},
        {"shorter than signature and padding", chunk_with_padding(policy, 32, 0, 0),
         code::BadSecurityChecksFailed},
    };
    for (const auto& c : cases) {
      auto chunk = c.chunk;
      std::size_t plain = 0;
      EXPECT_EQ(p.server->unsecure(chunk.data(), chunk.size(), h, false, 7, plain), c.expected)
          << security_policy_name(policy) << ": " << c.name;
      if (c.expected == 0) {
        // 80 - 32 signature - 3 padding - 1 size byte = 44, which includes the 8-byte sequence
        // header.
        EXPECT_EQ(plain, 80u - 32 - 4);
      }
    }
    // An unknown token has no keys.
    auto chunk = cases[0].chunk;
    std::size_t plain = 0;
    // Token 8 was never installed on the server.
    EXPECT_EQ(p.server->unsecure(chunk.data(), chunk.size(), h, false, 8, plain),
              code::BadSecureChannelTokenUnknown);
  }
}

TEST(RsaChannelSecurity, TokensSwitchOnlyWhenToldAndForgottenOnesAreRefused) {
  Pair p(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt);
  const auto cn = crypto::random_bytes(32);
  const auto sn = crypto::random_bytes(32);
  p.server->install_token(8, cn, sn);
  p.client->install_token(8, cn, sn);
  // Still token 7's keys: the client reads it under 7, not under 8.
  auto [chunk, h] = small_chunk(*p.server, false);
  std::size_t plain = 0;
  // The failing read may have changed the copy's bytes, so the intact chunk is kept for the read
  // under 7.
  auto copy = chunk;
  EXPECT_EQ(p.client->unsecure(copy.data(), copy.size(), h, false, 8, plain),
            code::BadSecurityChecksFailed);
  EXPECT_EQ(p.client->unsecure(chunk.data(), chunk.size(), h, false, 7, plain), 0u);
  p.server->send_with(8);
  p.server->forget(7);
  auto [next, h2] = small_chunk(*p.server, false);
  EXPECT_EQ(p.client->unsecure(next.data(), next.size(), h2, false, 8, plain), 0u);
  // The client was never told send_with(8), so it still sends under 7, which the server has now
  // forgotten.
  auto [old, h3] = small_chunk(*p.client, false);
  EXPECT_EQ(p.server->unsecure(old.data(), old.size(), h3, false, 7, plain),
            code::BadSecureChannelTokenUnknown);
}

}  // namespace
}  // namespace opcua::tcp
