#pragma once

// What the CNG backend keeps behind the handles of crypto.h, and the small
// helpers its files share. Windows only: bcrypt for every primitive; the
// certificates are read and written by this backend's own DER code.

#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"

namespace opcua::crypto {

namespace cng {

// A key handle owned by one object.
struct KeyHandle {
  BCRYPT_KEY_HANDLE key = nullptr;
  KeyHandle() = default;
  explicit KeyHandle(BCRYPT_KEY_HANDLE k) : key(k) {}
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  ~KeyHandle() {
    if (key) BCryptDestroyKey(key);
  }
};

// The algorithm providers, opened once for the process.
BCRYPT_ALG_HANDLE rsa_algorithm();

// True when a CNG call succeeded (NTSTATUS >= 0).
inline bool ok(NTSTATUS status) {
  return status >= 0;
}

// The RSA public key of a certificate: modulus and exponent, big-endian.
struct RsaPublic {
  Bytes modulus;
  Bytes exponent;
};

// An RSA public key imported into CNG; null when the numbers are unusable.
std::shared_ptr<KeyHandle> import_public_key(const RsaPublic& key);

bool sha1_into(ByteView data, std::uint8_t* out);    // 20 bytes
bool sha256_into(ByteView data, std::uint8_t* out);  // 32 bytes
// The hash of `data`; nothing for a hash CNG is not asked to do here.
std::optional<Bytes> digest(Hash hash, ByteView data);
// RSASSA-PKCS1-v1_5 (RFC 8017, 8.2) over the hash of `data`.
Bytes sign_pkcs1(BCRYPT_KEY_HANDLE key, Hash hash, ByteView data);
bool verify_pkcs1(BCRYPT_KEY_HANDLE key, Hash hash, ByteView data, ByteView signature);

// RSAPublicKey (RFC 8017, A.1.1) and the rsaEncryption AlgorithmIdentifier.
Bytes rsa_public_key_der(const RsaPublic& key);
Bytes rsa_algorithm_identifier();

// The base64 body of the first PEM block with `label`, decoded; nothing
// when there is none or it carries RFC 1421 headers (an encrypted key).
std::optional<Bytes> pem_block(ByteView pem, std::string_view label);
std::string pem_text(ByteView der, std::string_view label);

}  // namespace cng

struct Certificate::Handle {
  Bytes tbs;                  // the signed part, as it stands in the certificate
  Bytes signature_algorithm;  // the AlgorithmIdentifier, DER
  Bytes signature;            // the signature bits
  Bytes subject_name;         // the subject Name, DER, for issuer matching
  Bytes issuer_name;
  Bytes subject_key_id;  // empty when absent
  Bytes authority_key_id;
  cng::RsaPublic public_key;
  std::shared_ptr<cng::KeyHandle> key;  // null: not an RSA key CNG takes
};

struct PrivateKey::Handle {
  std::shared_ptr<cng::KeyHandle> key;
  unsigned bits = 0;
  cng::RsaPublic public_key;
};

}  // namespace opcua::crypto
