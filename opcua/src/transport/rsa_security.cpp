/*
 * Secures and unsecures OPC UA chunks in place. Asymmetric chunks use RSA with the own private key
 * and the peer's certificate; symmetric chunks use the per-token ciphers that `install_token`
 * derives from the two nonces. `max_plain_size` and `secured_size` give the layout that `secure`
 * then fills, so a chunk is sized with them before it is secured. A received chunk is decrypted,
 * its signature checked, and only then its padding read, with the body length returned through
 * `plain_size`. Tokens are kept by id, and `sending_` points at the send cipher of the token in
 * use.
 */
#include "transport/rsa_security.h"

#include <cstring>

#include "transport/tcp_messages.h"

namespace opcua::tcp {
namespace {

// The sequence header every body starts with; a body too short to hold it is rejected.
constexpr std::size_t kSequenceHeaderSize = 8;
constexpr std::size_t kBlock = crypto::SymmetricCipher::kBlockSize;
constexpr std::size_t kMac = crypto::SymmetricCipher::kSignatureSize;

std::size_t round_up(std::size_t n, std::size_t block) {
  // Example: round_up(37, 16) is 48.
  return (n + block - 1) / block * block;
}

// Writes PaddingSize, the padding bytes and, for keys above 2048 bits,
// ExtraPaddingSize (OPC UA Part 6, 6.7.2.5).
void write_padding(std::uint8_t* at, std::size_t count, bool extra) {
  // Example: count 300 with extra writes 301 bytes of 0x2C, the low byte of 300, then 0x01, its
  // high byte.
  const auto low = static_cast<std::uint8_t>(count & 0xFF);
  std::memset(at, low, count + 1);
  if (extra) at[count + 1] = static_cast<std::uint8_t>(count >> 8);
}

// Reads the padding that ends at `end` (exclusive) within `region` bytes of
// plain data; the number of bytes it takes in all, or nothing when it is
// malformed.
std::optional<std::size_t> read_padding(const std::uint8_t* end, std::size_t region, bool extra) {
  const std::size_t fixed = extra ? 2 : 1;
  if (region < fixed) return std::nullopt;
  // With the extra byte, the last byte holds the high byte and the one before it PaddingSize, the
  // low byte.
  std::size_t count = end[-1 - (extra ? 1 : 0)];
  if (extra) count |= static_cast<std::size_t>(end[-1]) << 8;
  // Bounds are checked before any padding byte is read back.
  if (count + fixed > region) return std::nullopt;
  const std::uint8_t low = static_cast<std::uint8_t>(count & 0xFF);
  // PaddingSize and every padding byte carry the low byte.
  const std::uint8_t* first = end - (extra ? 1 : 0) - count - 1;
  // Mismatches are ORed over every byte rather than returned at the first one, so the loop always
  // runs count + 1 steps.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i <= count; ++i) diff |= static_cast<std::uint8_t>(first[i] ^ low);
  if (diff != 0) return std::nullopt;
  // PaddingSize, the padding bytes and any ExtraPaddingSize: count 3 without extra takes 4 bytes.
  return count + fixed;
}

}  // namespace

RsaChannelSecurity::RsaChannelSecurity(const crypto::PolicyInfo& policy, MessageSecurityMode mode,
                                       Role role, crypto::PrivateKeyPtr own_key,
                                       crypto::CertificatePtr peer)
    : policy_(policy),
      mode_(mode),
      role_(role),
      own_key_(std::move(own_key)),
      peer_(std::move(peer)) {}

std::size_t RsaChannelSecurity::send_plain_block() const {
  return crypto::max_plain_block(peer_->key_bits, policy_.encryption);
}

std::size_t RsaChannelSecurity::receive_plain_block() const {
  return crypto::max_plain_block(own_key_->bits(), policy_.encryption);
}

std::size_t RsaChannelSecurity::max_plain_size(std::size_t chunk_size, std::size_t header_size,
                                               bool asymmetric) const {
  // A header that fills the chunk leaves no room for a body.
  if (chunk_size <= header_size) return 0;
  const std::size_t room = chunk_size - header_size;
  std::size_t capacity = 0;
  std::size_t overhead = 0;
  if (asymmetric) {
    const std::size_t cipher = send_cipher_block();
    if (cipher == 0) return 0;
    // Only whole cipher blocks fit, each carrying one plain block: a room of 1000 with 256-byte
    // cipher blocks holds 3 of them.
    capacity = room / cipher * send_plain_block();
    // The own signature, the PaddingSize byte and, for cipher blocks above 256 bytes,
    // ExtraPaddingSize.
    overhead = own_key_->bits() / 8 + 1 + (cipher > 256 ? 1 : 0);
  } else if (encrypts()) {
    // Whole cipher blocks; the MAC and the PaddingSize byte come out of them.
    capacity = room / kBlock * kBlock;
    overhead = kMac + 1;
  } else {
    capacity = room;
    overhead = kMac;
  }
  // Zero rather than a wrapped size when the overhead does not fit.
  return capacity > overhead ? capacity - overhead : 0;
}

std::size_t RsaChannelSecurity::secured_size(std::size_t header_size, std::size_t plain_size,
                                             bool asymmetric) const {
  if (asymmetric) {
    const std::size_t cipher = send_cipher_block();
    const std::size_t plain_block = send_plain_block();
    const std::size_t need = plain_size + 1 + (cipher > 256 ? 1 : 0) + own_key_->bits() / 8;
    // Example: if each 256-byte cipher block carried 200 plain bytes and the signature were 256
    // bytes, 100 plain bytes need 357, so two blocks and 512 bytes after the header.
    return header_size + (need + plain_block - 1) / plain_block * cipher;
  }
  // Body, PaddingSize byte and MAC, rounded up to whole cipher blocks; the padding fills the
  // difference.
  if (encrypts()) return header_size + round_up(plain_size + 1 + kMac, kBlock);
  return header_size + plain_size + kMac;
}

std::uint32_t RsaChannelSecurity::secure(std::uint8_t* chunk, std::size_t header_size,
                                         std::size_t plain_size, bool asymmetric) {
  if (asymmetric) return secure_asymmetric(chunk, header_size, plain_size);
  // No token installed yet, or the token in use was forgotten.
  if (!sending_) return code::BadSecureChannelTokenUnknown;
  const std::size_t total = secured_size(header_size, plain_size, false);
  if (!encrypts()) {
    // Sign-only: the MAC over header and body is appended right after the body.
    sending_->sign({chunk, header_size + plain_size}, chunk + header_size + plain_size);
    return 0;
  }
  const std::size_t region = total - header_size;
  // The padding fills what is left of the region before the MAC, less the PaddingSize byte.
  write_padding(chunk + header_size + plain_size, region - plain_size - 1 - kMac, false);
  // The MAC covers header, body and padding, and is itself encrypted with them, since the
  // encrypted region ends at the chunk's end.
  sending_->sign({chunk, total - kMac}, chunk + total - kMac);
  return sending_->encrypt(chunk + header_size, region) ? 0 : code::BadTcpInternalError;
}

std::uint32_t RsaChannelSecurity::secure_asymmetric(std::uint8_t* chunk, std::size_t header_size,
                                                    std::size_t plain_size) {
  const std::size_t cipher = send_cipher_block();
  const std::size_t plain_block = send_plain_block();
  const bool extra = cipher > 256;
  const std::size_t signature = own_key_->bits() / 8;
  // The secured size is a whole number of cipher blocks by construction.
  const std::size_t blocks = (secured_size(header_size, plain_size, true) - header_size) / cipher;
  const std::size_t plain_total = blocks * plain_block;
  // The padding fills the plain blocks except for the body, the signature and the size bytes.
  write_padding(chunk + header_size + plain_size,
                plain_total - plain_size - signature - 1 - (extra ? 1 : 0), extra);
  // The signature covers the header and every plain byte before it, and ends the last plain block.
  const std::size_t signed_size = header_size + plain_total - signature;
  try {
    const auto sig = crypto::sign(*own_key_, policy_.signature, {chunk, signed_size});
    // A signature of another length would no longer fill the room left for it.
    if (sig.size() != signature) return code::BadTcpInternalError;
    std::memcpy(chunk + signed_size, sig.data(), sig.size());
  } catch (const std::exception&) {
    return code::BadTcpInternalError;
  }
  // A cipher block is larger than its plain block: encrypt from the last
  // block backwards, so that no block overwrites plain text still to come.
  std::vector<std::uint8_t> scratch(plain_block);
  std::uint8_t* body = chunk + header_size;
  // Counts i down from blocks - 1 to 0; with zero blocks the loop does not run.
  for (std::size_t i = blocks; i-- > 0;) {
    std::memcpy(scratch.data(), body + i * plain_block, plain_block);
    if (!crypto::encrypt_block(*peer_, policy_.encryption, scratch, body + i * cipher)) {
      // The scratch copy of plain text is wiped on the failure path too.
      crypto::wipe(scratch);
      return code::BadTcpInternalError;
    }
  }
  crypto::wipe(scratch);
  return 0;
}

std::uint32_t RsaChannelSecurity::unsecure(std::uint8_t* chunk, std::size_t chunk_size,
                                           std::size_t header_size, bool asymmetric,
                                           std::uint32_t token_id, std::size_t& plain_size) {
  // Guards the subtraction of the header size below.
  if (chunk_size < header_size) return code::BadSecurityChecksFailed;
  if (asymmetric) return unsecure_asymmetric(chunk, chunk_size, header_size, plain_size);
  // The token id in the chunk picks the receive keys; unknown ids are refused.
  const auto it = tokens_.find(token_id);
  if (it == tokens_.end()) return code::BadSecureChannelTokenUnknown;
  auto& keys = *it->second.receive;
  const std::size_t region = chunk_size - header_size;
  if (!encrypts()) {
    // Sign-only: the body must hold at least the sequence header before the MAC.
    if (region < kSequenceHeaderSize + kMac) return code::BadSecurityChecksFailed;
    if (!keys.verify({chunk, chunk_size - kMac}, chunk + chunk_size - kMac))
      return code::BadSecurityChecksFailed;
    plain_size = region - kMac;
    return 0;
  }
  // The encrypted region must be whole cipher blocks, large enough for sequence header,
  // PaddingSize byte and MAC.
  if (region % kBlock != 0 || region < kSequenceHeaderSize + 1 + kMac)
    return code::BadSecurityChecksFailed;
  if (!keys.decrypt(chunk + header_size, region)) return code::BadSecurityChecksFailed;
  // The signature first; the padding is read only from authenticated bytes.
  if (!keys.verify({chunk, chunk_size - kMac}, chunk + chunk_size - kMac))
    return code::BadSecurityChecksFailed;
  // The padding ends right before the MAC.
  const auto padding = read_padding(chunk + chunk_size - kMac, region - kMac, false);
  // Padding that would leave no room for the sequence header is refused.
  if (!padding || *padding + kMac + kSequenceHeaderSize > region)
    return code::BadSecurityChecksFailed;
  plain_size = region - kMac - *padding;
  return 0;
}

std::uint32_t RsaChannelSecurity::unsecure_asymmetric(std::uint8_t* chunk, std::size_t chunk_size,
                                                      std::size_t header_size,
                                                      std::size_t& plain_size) {
  const std::size_t cipher = receive_cipher_block();
  const std::size_t plain_block = receive_plain_block();
  const std::size_t region = chunk_size - header_size;
  // Rejects an empty region and a zero block size, which would break the division below.
  if (cipher == 0 || region == 0 || region % cipher != 0) return code::BadSecurityChecksFailed;
  const std::size_t blocks = region / cipher;
  // Decrypted blocks are smaller and move forward into the space already read.
  std::vector<std::uint8_t> scratch(cipher);
  std::uint8_t* body = chunk + header_size;
  bool ok = true;
  // Block i lands at i * plain_block, never past i * cipher, so no cipher block is overwritten
  // before it is read; the loop stops at the first failure.
  for (std::size_t i = 0; i < blocks && ok; ++i) {
    const auto n = crypto::decrypt_block(*own_key_, policy_.encryption, {body + i * cipher, cipher},
                                         scratch.data());
    // A block that decrypts to another length would shift every later block.
    ok = n && *n == plain_block;
    if (ok) std::memcpy(body + i * plain_block, scratch.data(), plain_block);
  }
  crypto::wipe(scratch);
  if (!ok) return code::BadSecurityChecksFailed;
  const std::size_t plain_total = blocks * plain_block;
  // The peer's signature length follows from the peer's key size.
  const std::size_t signature = peer_->key_bits / 8;
  if (plain_total < signature + kSequenceHeaderSize + 1) return code::BadSecurityChecksFailed;
  const std::size_t signed_size = header_size + plain_total - signature;
  if (!crypto::verify(*peer_, policy_.signature, {chunk, signed_size},
                      {chunk + signed_size, signature})) {
    return code::BadSecurityChecksFailed;
  }
  // The padding ends where the signature starts; ExtraPaddingSize is expected when the own cipher
  // blocks exceed 256 bytes.
  const auto padding = read_padding(chunk + signed_size, plain_total - signature, cipher > 256);
  if (!padding || *padding + signature + kSequenceHeaderSize > plain_total)
    return code::BadSecurityChecksFailed;
  plain_size = plain_total - signature - *padding;
  return 0;
}

void RsaChannelSecurity::install_token(std::uint32_t token_id,
                                       std::span<const std::uint8_t> client_nonce,
                                       std::span<const std::uint8_t> server_nonce) {
  const std::size_t sk = policy_.signing_key_size;
  const std::size_t ek = policy_.encrypting_key_size;
  const std::size_t iv = policy_.iv_size;
  // OPC UA Part 6, 6.7.5: the client's keys come from P_SHA256(ServerNonce,
  // ClientNonce), the server's from P_SHA256(ClientNonce, ServerNonce).
  auto client = crypto::p_sha256(server_nonce, client_nonce, sk + ek + iv);
  auto server = crypto::p_sha256(client_nonce, server_nonce, sk + ek + iv);
  // Each derived key string is split into signing key, encrypting key and IV, in that order.
  auto make = [&](const crypto::Bytes& k) {
    const crypto::ByteView v(k);
    return std::make_unique<crypto::SymmetricCipher>(v.first(sk), v.subspan(sk, ek),
                                                     v.subspan(sk + ek, iv));
  };
  TokenKeys keys;
  // The role decides which derived set sends and which receives.
  keys.send = make(role_ == Role::Server ? server : client);
  keys.receive = make(role_ == Role::Server ? client : server);
  crypto::wipe(client);
  crypto::wipe(server);
  // Creates the slot, or reuses the one of an id installed before.
  auto& slot = tokens_[token_id];
  // Reinstalling the token in use moves `sending_` to the new cipher before the assignment
  // destroys the old one.
  if (sending_ == slot.send.get()) sending_ = keys.send.get();
  slot = std::move(keys);
  // The first token installed becomes the send token.
  if (!sending_) sending_ = slot.send.get();
}

void RsaChannelSecurity::send_with(std::uint32_t token_id) {
  const auto it = tokens_.find(token_id);
  // An unknown id leaves the send token as it was.
  if (it != tokens_.end()) sending_ = it->second.send.get();
}

void RsaChannelSecurity::forget(std::uint32_t token_id) {
  const auto it = tokens_.find(token_id);
  if (it == tokens_.end()) return;
  // Forgetting the token in use leaves no send cipher: `secure` answers
  // BadSecureChannelTokenUnknown until `send_with` or `install_token` sets one.
  if (sending_ == it->second.send.get()) sending_ = nullptr;
  tokens_.erase(it);
}

}  // namespace opcua::tcp
