#pragma once

// The security of one secure channel's chunks (OPC UA Part 6, 6.7). The
// channel code only sees this interface; the None policy is the identity,
// the signing and encrypting policies plug in here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace opcua::tcp {

class ChannelSecurity {
 public:
  virtual ~ChannelSecurity() = default;

  virtual std::string_view policy_uri() const = 0;
  // The short name ("None", "Basic256Sha256", ...).
  virtual std::string_view short_name() const = 0;

  // How many plain bytes (sequence header and body) fit into a chunk of
  // `chunk_size` bytes whose headers up to the sequence header take
  // `header_size` bytes.
  virtual std::size_t max_plain_size(std::size_t chunk_size, std::size_t header_size,
                                     bool asymmetric) const = 0;
  // The size of the chunk once `plain_size` plain bytes are secured.
  virtual std::size_t secured_size(std::size_t header_size, std::size_t plain_size,
                                   bool asymmetric) const = 0;
  // Signs and encrypts the chunk in place; `chunk` holds the headers and the
  // plain bytes and has already been sized to `secured_size`.
  virtual std::uint32_t secure(std::uint8_t* chunk, std::size_t header_size, std::size_t plain_size,
                               bool asymmetric) = 0;
  // Verifies and decrypts a received chunk in place. On success `plain_size`
  // is the number of plain bytes after the headers. `token_id` is the
  // chunk's token (MSG and CLO).
  virtual std::uint32_t unsecure(std::uint8_t* chunk, std::size_t chunk_size,
                                 std::size_t header_size, bool asymmetric, std::uint32_t token_id,
                                 std::size_t& plain_size) = 0;

  // The symmetric keys of a channel token, derived from both nonces.
  virtual void install_token(std::uint32_t /*token_id*/, std::span<const std::uint8_t> /*client*/,
                             std::span<const std::uint8_t> /*server*/) {}
  // The token whose keys secure what is sent from now on.
  virtual void send_with(std::uint32_t /*token_id*/) {}
  virtual void forget(std::uint32_t /*token_id*/) {}
};

inline constexpr std::string_view kSecurityPolicyNone =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

class NoneSecurity final : public ChannelSecurity {
 public:
  std::string_view policy_uri() const override { return kSecurityPolicyNone; }
  std::string_view short_name() const override { return "None"; }
  std::size_t max_plain_size(std::size_t chunk_size, std::size_t header_size, bool) const override {
    return chunk_size > header_size ? chunk_size - header_size : 0;
  }
  std::size_t secured_size(std::size_t header_size, std::size_t plain_size, bool) const override {
    return header_size + plain_size;
  }
  std::uint32_t secure(std::uint8_t*, std::size_t, std::size_t, bool) override { return 0; }
  std::uint32_t unsecure(std::uint8_t*, std::size_t chunk_size, std::size_t header_size, bool,
                         std::uint32_t, std::size_t& plain_size) override {
    plain_size = chunk_size - header_size;
    return 0;
  }
};

}  // namespace opcua::tcp
