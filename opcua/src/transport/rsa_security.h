#pragma once

// The security of a channel under one of the RSA policies (OPC UA Part 6,
// 6.7.2 and 6.7.5): OpenSecureChannel chunks signed with our private key and
// encrypted with the peer's public key, block by block; MSG and CLO chunks
// signed with HMAC-SHA256 and, in SignAndEncrypt, encrypted with AES-CBC
// under the keys of the chunk's token.

#include <map>
#include <memory>

#include "crypto/crypto.h"
#include "crypto/policy.h"
#include "opcua/constants.h"
#include "transport/security.h"

namespace opcua::tcp {

class RsaChannelSecurity final : public ChannelSecurity {
 public:
  enum class Role { Server, Client };

  // `peer` is the other side's certificate (for a server: the client's, from
  // the OPN header).
  RsaChannelSecurity(const crypto::PolicyInfo& policy, MessageSecurityMode mode, Role role,
                     crypto::PrivateKeyPtr own_key, crypto::CertificatePtr peer);

  const crypto::PolicyInfo& policy() const { return policy_; }
  MessageSecurityMode mode() const { return mode_; }
  // The mode is known only once the OPN request is decrypted; the OPN
  // chunks themselves are the same in both modes.
  void set_mode(MessageSecurityMode mode) { mode_ = mode; }
  const crypto::CertificatePtr& peer() const { return peer_; }

  std::string_view policy_uri() const override { return policy_.uri; }
  std::string_view short_name() const override { return policy_.short_name; }
  std::size_t max_plain_size(std::size_t chunk_size, std::size_t header_size,
                             bool asymmetric) const override;
  std::size_t secured_size(std::size_t header_size, std::size_t plain_size,
                           bool asymmetric) const override;
  std::uint32_t secure(std::uint8_t* chunk, std::size_t header_size, std::size_t plain_size,
                       bool asymmetric) override;
  std::uint32_t unsecure(std::uint8_t* chunk, std::size_t chunk_size, std::size_t header_size,
                         bool asymmetric, std::uint32_t token_id, std::size_t& plain_size) override;
  void install_token(std::uint32_t token_id, std::span<const std::uint8_t> client_nonce,
                     std::span<const std::uint8_t> server_nonce) override;
  void send_with(std::uint32_t token_id) override;
  void forget(std::uint32_t token_id) override;

 private:
  struct TokenKeys {
    std::unique_ptr<crypto::SymmetricCipher> send;
    std::unique_ptr<crypto::SymmetricCipher> receive;
  };
  bool encrypts() const { return mode_ == MessageSecurityMode::SignAndEncrypt; }
  // RSA block sizes: what we encrypt with the peer's key, what we decrypt
  // with ours.
  std::size_t send_cipher_block() const { return peer_->key_bits / 8; }
  std::size_t send_plain_block() const;
  std::size_t receive_cipher_block() const { return own_key_->bits() / 8; }
  std::size_t receive_plain_block() const;
  std::uint32_t secure_asymmetric(std::uint8_t* chunk, std::size_t header_size,
                                  std::size_t plain_size);
  std::uint32_t unsecure_asymmetric(std::uint8_t* chunk, std::size_t chunk_size,
                                    std::size_t header_size, std::size_t& plain_size);

  const crypto::PolicyInfo& policy_;
  MessageSecurityMode mode_;
  Role role_;
  crypto::PrivateKeyPtr own_key_;
  crypto::CertificatePtr peer_;
  std::map<std::uint32_t, TokenKeys> tokens_;
  crypto::SymmetricCipher* sending_ = nullptr;
};

}  // namespace opcua::tcp
