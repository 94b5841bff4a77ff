// Feeds arbitrary bytes through the secured message path of a channel with
// fixed keys. The first byte picks the mode:
//   0: the rest are received chunks (OPN for the server's 2048-bit key, MSG
//      and CLO under a fixed token), checked and decrypted by the server side;
//   1: the rest is the plain part of a MSG chunk (sequence header, body and
//      padding as fuzzed) that is signed and encrypted with valid keys, so
//      that the padding parser and the decoders behind it are reached.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "crypto/crypto.h"
#include "crypto/policy.h"
#include "opcua/encoding/services.h"
#include "transport/chunking.h"
#include "transport/rsa_security.h"
#include "transport/tcp_messages.h"

namespace {

using namespace opcua;
using namespace opcua::tcp;

struct Fixture {
  Fixture() {
    const auto server_key = crypto::generate_rsa_key(2048);
    const auto client_key = crypto::generate_rsa_key(2048);
    auto cert = [](const crypto::PrivateKey& key) {
      crypto::CertificateRequest r;
      r.common_name = "fuzz";
      r.uri = "urn:fuzz";
      r.not_before = crypto::Clock::now() - std::chrono::hours(1);
      r.not_after = crypto::Clock::now() + std::chrono::hours(24);
      return *crypto::create_certificate(r, key);
    };
    for (const auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
      for (const auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep,
                                SecurityPolicy::Aes256Sha256RsaPss}) {
        const auto& info = *crypto::policy_info(policy);
        auto& s = servers.emplace_back(std::make_unique<RsaChannelSecurity>(
            info, mode, RsaChannelSecurity::Role::Server, server_key, cert(*client_key)));
        auto& c = clients.emplace_back(std::make_unique<RsaChannelSecurity>(
            info, mode, RsaChannelSecurity::Role::Client, client_key, cert(*server_key)));
        const std::vector<std::uint8_t> cn(32, 1), sn(32, 2);
        s->install_token(1, cn, sn);
        c->install_token(1, cn, sn);
      }
    }
  }
  std::vector<std::unique_ptr<RsaChannelSecurity>> servers;
  std::vector<std::unique_ptr<RsaChannelSecurity>> clients;
};

void decode_body(std::span<const std::uint8_t> plain) {
  const auto seq = split_sequence(plain);
  if (const auto* s = std::get_if<SequencedBody>(&seq)) {
    DecodedMessage m;
    (void)decode_message(s->body, m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  if (size < 2) return 0;
  const bool build = data[0] & 1;
  const std::size_t which = (data[0] >> 1) % f.servers.size();
  auto& server = *f.servers[which];
  auto& client = *f.clients[which];
  std::span<const std::uint8_t> in(data + 2, size - 2);

  if (build) {
    // Header, then the fuzzed bytes up to the signature (padding included),
    // signed and encrypted with the client's keys of token 1.
    const auto& info = server.policy();
    const std::vector<std::uint8_t> cn(32, 1), sn(32, 2);
    const auto keys = crypto::p_sha256(sn, cn, 32 + info.encrypting_key_size + 16);
    const crypto::ByteView k(keys);
    crypto::SymmetricCipher cipher(k.first(32), k.subspan(32, info.encrypting_key_size),
                                   k.subspan(32 + info.encrypting_key_size, 16));
    const bool encrypt = server.mode() == MessageSecurityMode::SignAndEncrypt;
    const auto header = encode_symmetric_header(5, 1);
    const std::size_t h = kHeaderSize + header.size();
    std::size_t region = std::min<std::size_t>(in.size(), 8192) + 32;
    if (encrypt) region = (region + 15) / 16 * 16;
    std::vector<std::uint8_t> chunk(h + region);
    write_header(chunk.data(), MessageType::Message, 'F', static_cast<std::uint32_t>(chunk.size()));
    std::memcpy(chunk.data() + kHeaderSize, header.data(), header.size());
    std::memcpy(chunk.data() + h, in.data(), std::min(in.size(), region - 32));
    cipher.sign({chunk.data(), chunk.size() - 32}, chunk.data() + chunk.size() - 32);
    if (encrypt && !cipher.encrypt(chunk.data() + h, region)) return 0;
    std::size_t got = 0;
    if (server.unsecure(chunk.data(), chunk.size(), h, false, 1, got) == 0)
      decode_body({chunk.data() + h, got});
    (void)client;
    return 0;
  }

  // Received chunks, one after the other.
  while (in.size() >= kHeaderSize) {
    const auto parsed = parse_header(in, 1 << 20);
    const auto* header = std::get_if<Header>(&parsed);
    if (!header || header->size > in.size()) break;
    std::vector<std::uint8_t> chunk(in.begin(), in.begin() + header->size);
    in = in.subspan(header->size);
    const auto parts = parse_chunk(chunk, *header);
    const auto* p = std::get_if<ChunkParts>(&parts);
    if (!p) break;
    std::size_t plain = 0;
    if (server.unsecure(chunk.data(), chunk.size(), p->security_end,
                        header->type == MessageType::Open, p->token_id, plain) != 0) {
      break;
    }
    decode_body({chunk.data() + p->security_end, plain});
  }
  return 0;
}
