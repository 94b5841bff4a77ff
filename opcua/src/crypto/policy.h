#pragma once

// What each security policy uses (OPC UA Part 7, the SecurityPolicy
// profiles): the algorithms of the asymmetric and symmetric layers, key and
// nonce sizes, and the URIs that name the algorithms on the wire.

#include <cstddef>
#include <optional>
#include <string_view>

#include "crypto/crypto.h"
#include "opcua/server.h"

namespace opcua::crypto {

struct PolicyInfo {
  SecurityPolicy policy = SecurityPolicy::None;
  std::string_view uri;
  std::string_view short_name;
  SignatureScheme signature = SignatureScheme::RsaPkcs1Sha256;
  EncryptionScheme encryption = EncryptionScheme::RsaOaepSha1;
  std::size_t signing_key_size = 0;
  std::size_t encrypting_key_size = 0;  // AES-256: 32, AES-128: 16
  std::size_t iv_size = 0;
  std::size_t nonce_size = 0;
  unsigned min_key_bits = 0;
  unsigned max_key_bits = 0;
  // SignatureData.algorithm and UserIdentityToken.encryptionAlgorithm.
  std::string_view signature_uri;
  std::string_view encryption_uri;
};

// The signing and encrypting policies this stack offers; nothing for None.
const PolicyInfo* policy_info(SecurityPolicy policy);
// By URI: the policy, or nothing when it is not offered (None included).
const PolicyInfo* policy_by_uri(std::string_view uri);

inline constexpr std::string_view kRsaSha256Uri =
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kRsaPssSha256Uri =
    "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
inline constexpr std::string_view kRsaOaepUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
inline constexpr std::string_view kRsaOaepSha256Uri =
    "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

}  // namespace opcua::crypto
