#pragma once

// User-name logins: the password secret sent encrypted with the server's
// key, and the accounts it is checked against.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "opcua/server.h"
#include "opcua/status_code.h"

namespace opcua::server {

// Why a password secret was not accepted.
enum class SecretFault {
  None,
  Undecryptable,  // not whole RSA blocks for the server's key, or a block fails
  Malformed,      // not the layout below, or not the session's current nonce
};

// Decrypts a password in the legacy secret format of OPC UA Part 4 (7.36.3):
// RSA blocks holding a 4-byte little-endian length, the password and the
// server nonce the session handed out last. The length counts password and
// nonce; a client may fill the rest of the last block(s) with zero bytes.
// On success `password` holds the password (wipe it after use) and None
// comes back; otherwise `password` is empty.
SecretFault decrypt_password(const crypto::PrivateKey& key, crypto::EncryptionScheme scheme,
                             crypto::ByteView secret, crypto::ByteView server_nonce,
                             crypto::Bytes& password);

class Authenticator {
 public:
  explicit Authenticator(const std::vector<std::pair<std::string, UserToken>>& tokens)
      : tokens_(tokens) {}

  // The id of the first account, in registration order and among
  // `allowed`, whose user name and password both equal the given ones byte
  // for byte; nothing when none does.
  std::optional<std::string> find(std::string_view user_name, crypto::ByteView password,
                                  const std::vector<std::string>& allowed) const;

 private:
  const std::vector<std::pair<std::string, UserToken>>& tokens_;
};

}  // namespace opcua::server
