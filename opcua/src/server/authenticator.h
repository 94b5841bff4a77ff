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

// Decrypts a password in the legacy secret format of OPC UA Part 4 (7.36.3):
// RSA blocks holding a 4-byte little-endian length, the password and the
// server nonce the session handed out last. On success `password` holds the
// password (wipe it after use); otherwise a status for the fault.
StatusCode decrypt_password(const crypto::PrivateKey& key, crypto::EncryptionScheme scheme,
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
