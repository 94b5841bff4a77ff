/*
 * Checks user-name logins in two steps. decrypt_password recovers the password from the client's
 * RSA-encrypted secret and checks it ends with the session's nonce. Authenticator::find then
 * matches the name and password against the registered accounts. Secret bytes are compared with
 * constant-time equality, and the plaintext buffer is wiped on every return after decryption
 * starts.
 */
#include "server/authenticator.h"

#include <algorithm>

namespace opcua::server {

SecretFault decrypt_password(const crypto::PrivateKey& key, crypto::EncryptionScheme scheme,
                             crypto::ByteView secret, crypto::ByteView server_nonce,
                             crypto::Bytes& password) {
  password.clear();
  // The key size in bytes is one RSA block, for example 256 for a 2048-bit key; the secret must be
  // a whole number of such blocks.
  const std::size_t block = key.bits() / 8;
  // No nonce of 32 bytes: none was handed out, or it was used up; no secret
  // can carry it.
  if (server_nonce.size() < 32) return SecretFault::Malformed;
  if (secret.empty() || secret.size() % block != 0) return SecretFault::Undecryptable;
  crypto::Bytes plain(secret.size());
  std::size_t size = 0;
  for (std::size_t at = 0; at < secret.size(); at += block) {
    const auto n =
        crypto::decrypt_block(key, scheme, secret.subspan(at, block), plain.data() + size);
    if (!n) {
      crypto::wipe(plain);
      return SecretFault::Undecryptable;
    }
    // Padding makes each block decrypt to fewer bytes than it holds, so size stays below
    // secret.size().
    size += *n;
  }
  SecretFault result = SecretFault::Malformed;
  if (size >= 4) {
    // Reads a little-endian length. For example, a length of 40 with a 32-byte nonce means an
    // 8-byte password followed by the nonce, and every byte after those 40 must be zero.
    const std::uint32_t length =
        static_cast<std::uint32_t>(plain[0]) | static_cast<std::uint32_t>(plain[1]) << 8 |
        static_cast<std::uint32_t>(plain[2]) << 16 | static_cast<std::uint32_t>(plain[3]) << 24;
    const std::uint8_t* body = plain.data() + 4;
    const std::uint8_t* end = plain.data() + size;
    // The length must fit in the decrypted bytes and cover at least the nonce, so the nonce is the
    // last nonce-size bytes of the counted region.
    if (length <= size - 4 && length >= server_nonce.size() &&
        std::all_of(body + length, end, [](std::uint8_t b) { return b == 0; })) {
      const std::uint8_t* nonce_at = body + length - server_nonce.size();
      if (crypto::equal_constant_time(crypto::ByteView(nonce_at, server_nonce.size()),
                                      server_nonce)) {
        password.assign(body, nonce_at);
        result = SecretFault::None;
      }
    }
  }
  crypto::wipe(plain);
  return result;
}

std::optional<std::string> Authenticator::find(std::string_view user_name,
                                               crypto::ByteView password,
                                               const std::vector<std::string>& allowed) const {
  for (const auto& [id, token] : tokens_) {
    // Accounts that log in by certificate are skipped.
    if (token.certificate) continue;
    if (std::find(allowed.begin(), allowed.end(), id) == allowed.end()) continue;
    const crypto::ByteView name(reinterpret_cast<const std::uint8_t*>(token.user_name.data()),
                                token.user_name.size());
    const crypto::ByteView pass(reinterpret_cast<const std::uint8_t*>(token.password.data()),
                                token.password.size());
    const crypto::ByteView given(reinterpret_cast<const std::uint8_t*>(user_name.data()),
                                 user_name.size());
    // Both compared in full, so that the time does not tell which differed.
    const bool name_ok = crypto::equal_constant_time(name, given);
    const bool pass_ok = crypto::equal_constant_time(pass, password);
    // Accounts are tried in registration order, and the first match wins.
    if (name_ok && pass_ok) return id;
  }
  return std::nullopt;
}

}  // namespace opcua::server
