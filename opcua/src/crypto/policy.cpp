/*
 * Holds the fixed table of signing-and-encrypting policies and finds an entry either by enum value
 * or by URI, scanning the table in order. The returned pointers point into static storage, so they
 * stay valid for the whole run. A policy that is not in the table, None included, gives a null
 * pointer.
 */
#include "crypto/policy.h"

#include <array>

namespace opcua::crypto {
namespace {

// Basic128Rsa15 and Basic256 are deprecated and not offered, so no
// PKCS#1 v1.5 decryption exists in the stack.
constexpr std::array<PolicyInfo, 3> kPolicies{{
    {SecurityPolicy::Basic256Sha256, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
     "Basic256Sha256", SignatureScheme::RsaPkcs1Sha256, EncryptionScheme::RsaOaepSha1, 32, 32, 16,
     32, 2048, 4096, kRsaSha256Uri, kRsaOaepUri},
    {SecurityPolicy::Aes128Sha256RsaOaep,
     "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", "Aes128_Sha256_RsaOaep",
     SignatureScheme::RsaPkcs1Sha256, EncryptionScheme::RsaOaepSha1, 32, 16, 16, 32, 2048, 4096,
     kRsaSha256Uri, kRsaOaepUri},
    {SecurityPolicy::Aes256Sha256RsaPss,
     "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", "Aes256_Sha256_RsaPss",
     SignatureScheme::RsaPssSha256, EncryptionScheme::RsaOaepSha256, 32, 32, 16, 32, 2048, 4096,
     kRsaPssSha256Uri, kRsaOaepSha256Uri},
}};

}  // namespace

const PolicyInfo* policy_info(SecurityPolicy policy) {
  for (const auto& p : kPolicies) {
    if (p.policy == policy) return &p;
  }
  return nullptr;
}

// The URI must match exactly and case-sensitively: a URI that differs in case, or has extra
// trailing characters, finds nothing.
const PolicyInfo* policy_by_uri(std::string_view uri) {
  for (const auto& p : kPolicies) {
    if (p.uri == uri) return &p;
  }
  return nullptr;
}

}  // namespace opcua::crypto
