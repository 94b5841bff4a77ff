// Feeds arbitrary bytes through the secured message path of a channel with
// fixed keys. The first byte picks the mode:
//   0: the rest are received chunks (OPN for the server's 2048-bit key, MSG
//      and CLO under a fixed token), checked and decrypted by the server side;
//   1: the rest is the plain part of a MSG chunk (sequence header, body and
//      padding as fuzzed) that is signed and encrypted with valid keys, so
//      that the padding parser and the decoders behind it are reached.
// The second byte is free. Bits 1 and up of the first byte pick the policy
// and mode.
//
// The RSA keys are made once and kept in $KORVO_FUZZ_KEYS (a folder), so that
// a corpus of secured chunks stays valid from one run to the next; with
// $KORVO_FUZZ_SEEDS set, the target writes valid seeds there at start:
//   mkdir -p /tmp/fz/keys /tmp/fz/corpus
//   KORVO_FUZZ_KEYS=/tmp/fz/keys KORVO_FUZZ_SEEDS=/tmp/fz/corpus \
//     build/fuzz/opcua/fuzz_ua_secure_channel -runs=0
//   KORVO_FUZZ_KEYS=/tmp/fz/keys build/fuzz/opcua/fuzz_ua_secure_channel /tmp/fz/corpus

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "crypto/crypto.h"
#include "crypto/policy.h"
#include "opcua/encoding/services.h"
#include "transport/chunking.h"
#include "transport/rsa_security.h"
#include "transport/tcp_messages.h"

namespace {

using namespace opcua;
using namespace opcua::tcp;

// The key in `name` of $KORVO_FUZZ_KEYS, made (and stored there) when missing.
crypto::PrivateKeyPtr fixed_key(const char* name) {
  const char* dir = std::getenv("KORVO_FUZZ_KEYS");
  if (!dir) return crypto::generate_rsa_key(2048);
  const auto path = std::filesystem::path(dir) / name;
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> pem((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
  if (auto key = crypto::load_private_key(pem)) return *key;
  auto key = crypto::generate_rsa_key(2048);
  const auto bytes = crypto::private_key_pem(*key);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return key;
}

struct Fixture {
  Fixture() {
    const auto server_key = fixed_key("server.pem");
    const auto client_key = fixed_key("client.pem");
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
    server_certificate = cert(*server_key);
  }
  crypto::CertificatePtr server_certificate;  // for the OPN's receiver thumbprint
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

std::vector<std::uint8_t> encoded_read() {
  ReadRequest r;
  r.request_header.request_handle = 7;
  r.nodes_to_read.push_back(ReadValueId{NodeId(0, 2258), 13, String(), QualifiedName()});
  Encoder e;
  encode_message(e, r);
  return {e.bytes().begin(), e.bytes().end()};
}

void write_seed(const std::filesystem::path& path, std::uint8_t selector,
                const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  const std::uint8_t head[2] = {selector, 0};
  out.write(reinterpret_cast<const char*>(head), 2);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Valid inputs of both modes for every policy and mode.
void write_seeds(Fixture& f, const std::filesystem::path& dir) {
  for (std::size_t i = 0; i < f.clients.size(); ++i) {
    auto& client = *f.clients[i];
    SequenceCounter sequence;
    const SendLimits limits{8192, 0, 0};
    std::vector<std::uint8_t> chunks;
    OpenSecureChannelRequest open;
    open.request_type = SecurityTokenRequestType::Issue;
    open.security_mode = client.mode();
    open.requested_lifetime = 60000;
    open.client_nonce = ByteString(std::vector<std::uint8_t>(32, 1));
    Encoder e;
    encode_message(e, open);
    AsymmetricHeader h;
    h.policy_uri = std::string(client.policy_uri());
    h.sender_certificate = f.servers[i]->peer()->der();
    h.receiver_thumbprint.assign(f.server_certificate->thumbprint.begin(),
                                 f.server_certificate->thumbprint.end());
    h.certificate_null = false;
    append_chunks(chunks, MessageType::Open, encode_asymmetric_header(0, h), 1, e.bytes(), limits,
                  sequence, client);
    append_chunks(chunks, MessageType::Message, encode_symmetric_header(5, 1), 2, encoded_read(),
                  limits, sequence, client);
    Encoder close;
    encode_message(close, CloseSecureChannelRequest{});
    append_chunks(chunks, MessageType::Close, encode_symmetric_header(5, 1), 3, close.bytes(),
                  limits, sequence, client);
    const auto selector = static_cast<std::uint8_t>(i << 1);
    write_seed(dir / ("chunks-" + std::to_string(i)), selector, chunks);

    // The plain part: sequence header, body and (when encrypting) padding
    // that fills the cipher blocks together with the 32-byte signature.
    std::vector<std::uint8_t> plain = {2, 0, 0, 0, 2, 0, 0, 0};
    const auto body = encoded_read();
    plain.insert(plain.end(), body.begin(), body.end());
    if (client.mode() == MessageSecurityMode::SignAndEncrypt) {
      const std::size_t count = 15 - plain.size() % 16;
      plain.insert(plain.end(), count + 1, static_cast<std::uint8_t>(count));
    }
    write_seed(dir / ("plain-" + std::to_string(i)), selector | 1, plain);
  }
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto& f = fixture();
  if (const char* seeds = std::getenv("KORVO_FUZZ_SEEDS")) write_seeds(f, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = fixture();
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
