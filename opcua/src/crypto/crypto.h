#pragma once

// The cryptography the stack needs, behind its own interface: hashes, the
// P_SHA256 key derivation, random bytes, X.509 certificates, RSA signatures
// and block encryption, the symmetric cipher of a secure channel, certificate
// creation and chain validation. No type of the backend library shows here;
// one backend folder implements every function.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "opcua/result.h"

namespace opcua::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Clock = std::chrono::system_clock;

// Fills `out` from the system's cryptographic generator; throws
// std::runtime_error when the generator fails.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);

std::array<std::uint8_t, 20> sha1(ByteView data);
std::array<std::uint8_t, 32> sha256(ByteView data);
// P_SHA256 of TLS 1.2 (RFC 5246, 5): `length` bytes.
Bytes p_sha256(ByteView secret, ByteView seed, std::size_t length);
// Overwrites the bytes so that the compiler cannot drop it.
void wipe(void* data, std::size_t size);
inline void wipe(Bytes& b) {
  wipe(b.data(), b.size());
}
// Compares in time that depends only on the sizes.
bool equal_constant_time(ByteView a, ByteView b);

// The hash a certificate or CRL is signed with.
enum class Hash { Unknown, Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };

// Key usage bits (RFC 5280, 4.2.1.3).
enum KeyUsage : std::uint32_t {
  kDigitalSignature = 1u << 0,
  kNonRepudiation = 1u << 1,
  kKeyEncipherment = 1u << 2,
  kDataEncipherment = 1u << 3,
  kKeyAgreement = 1u << 4,
  kKeyCertSign = 1u << 5,
  kCrlSign = 1u << 6,
};

// An immutable parsed X.509 certificate, shared as
// std::shared_ptr<const Certificate>.
class Certificate {
 public:
  struct Handle;  // the backend's parsed form
  Certificate(Bytes der, std::shared_ptr<const Handle> handle)
      : der_(std::move(der)), handle_(std::move(handle)) {}

  const Bytes& der() const { return der_; }
  std::array<std::uint8_t, 20> thumbprint{};
  std::string subject;  // one line, as the backend prints it
  std::string issuer;
  Bytes serial;  // big-endian magnitude
  Clock::time_point not_before;
  Clock::time_point not_after;
  unsigned key_bits = 0;  // 0: not an RSA key
  Hash signature_hash = Hash::Unknown;
  bool is_ca = false;
  bool self_issued = false;                // subject equals issuer
  std::optional<std::uint32_t> key_usage;  // KeyUsage bits, when the extension is present
  std::string uri;                         // the first SAN URI
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // printed form

  const Handle& handle() const { return *handle_; }

 private:
  Bytes der_;
  std::shared_ptr<const Handle> handle_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// A chain of DER certificates one after the other, leaf first; an error
// for anything else (trailing bytes included).
Result<std::vector<CertificatePtr>> parse_certificate_chain(ByteView der);
// One certificate in DER or PEM.
Result<CertificatePtr> load_certificate(ByteView bytes);

// An RSA private key.
class PrivateKey {
 public:
  struct Handle;
  explicit PrivateKey(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}
  unsigned bits() const;
  const Handle& handle() const { return *handle_; }

 private:
  std::shared_ptr<const Handle> handle_;
};
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// From unencrypted PEM (PKCS#8 or PKCS#1); an error for an encrypted key.
Result<PrivateKeyPtr> load_private_key(ByteView pem);
// Unencrypted PKCS#8 PEM; wipe the result after writing it.
Bytes private_key_pem(const PrivateKey& key);
PrivateKeyPtr generate_rsa_key(unsigned bits);
bool key_matches(const Certificate& certificate, const PrivateKey& key);

enum class SignatureScheme { RsaPkcs1Sha256, RsaPssSha256 };
enum class EncryptionScheme { RsaOaepSha1, RsaOaepSha256 };

// Signature size equals the key size in bytes.
Bytes sign(const PrivateKey& key, SignatureScheme scheme, ByteView data);
bool verify(const Certificate& certificate, SignatureScheme scheme, ByteView data,
            ByteView signature);
// The largest plain block of one RSA block under `scheme`.
std::size_t max_plain_block(unsigned key_bits, EncryptionScheme scheme);
// Encrypts one block (at most max_plain_block bytes) into `out`, which holds
// key_bits / 8 bytes. False on failure.
bool encrypt_block(const Certificate& certificate, EncryptionScheme scheme, ByteView plain,
                   std::uint8_t* out);
// Decrypts one block of key_bits / 8 bytes into `out` (room for the whole
// block); the plain size, or nothing when the block does not decrypt.
std::optional<std::size_t> decrypt_block(const PrivateKey& key, EncryptionScheme scheme,
                                         ByteView block, std::uint8_t* out);

// The symmetric algorithms of one direction of one channel token: AES-CBC
// (128 or 256 bits, by the key size) restarted with the same IV per chunk,
// and HMAC-SHA256. Keyed once, used for many chunks, on one thread at a time.
class SymmetricCipher {
 public:
  SymmetricCipher(ByteView signing_key, ByteView encrypting_key, ByteView iv);
  ~SymmetricCipher();
  SymmetricCipher(const SymmetricCipher&) = delete;
  SymmetricCipher& operator=(const SymmetricCipher&) = delete;

  static constexpr std::size_t kBlockSize = 16;
  static constexpr std::size_t kSignatureSize = 32;

  // HMAC of `data` into `mac` (kSignatureSize bytes).
  void sign(ByteView data, std::uint8_t* mac);
  bool verify(ByteView data, const std::uint8_t* mac);
  // In place; `size` is a whole number of blocks.
  bool encrypt(std::uint8_t* data, std::size_t size);
  bool decrypt(std::uint8_t* data, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a new certificate says of itself.
struct CertificateRequest {
  std::string common_name;
  std::string domain_component;  // empty: none
  std::string organization;      // empty: none
  std::string uri;               // SAN URI; empty: none
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::optional<std::uint32_t> key_usage;  // KeyUsage bits; nothing: no extension
  bool server_and_client_auth = false;     // extended key usage
  bool ca = false;                         // basic constraints cA TRUE
  Clock::time_point not_before;
  Clock::time_point not_after;
  Hash hash = Hash::Sha256;  // Sha1 exists for test fixtures
  Bytes serial;              // empty: 16 random bytes, positive
};

// Self-signed when `issuer` is null; otherwise signed by the issuer's key.
Result<CertificatePtr> create_certificate(const CertificateRequest& request,
                                          const PrivateKey& subject_key,
                                          const Certificate* issuer = nullptr,
                                          const PrivateKey* issuer_key = nullptr);
// A DER CRL of `issuer` listing the serials.
Result<Bytes> create_crl(const Certificate& issuer, const PrivateKey& issuer_key,
                         const std::vector<Bytes>& revoked_serials, Clock::time_point this_update,
                         Clock::time_point next_update);

// What is wrong with a chain; several may hold at once.
enum class ChainProblem : std::uint32_t {
  Untrusted = 1u << 0,
  ChainIncomplete = 1u << 1,
  SignatureInvalid = 1u << 2,
  TimeInvalid = 1u << 3,
  IssuerTimeInvalid = 1u << 4,
  UseNotAllowed = 1u << 5,
  IssuerUseNotAllowed = 1u << 6,
  Revoked = 1u << 7,
  IssuerRevoked = 1u << 8,
  RevocationUnknown = 1u << 9,
  IssuerRevocationUnknown = 1u << 10,
};
using ChainProblems = std::uint32_t;  // ChainProblem bits; 0 is ok
constexpr bool has(ChainProblems p, ChainProblem bit) {
  return (p & static_cast<std::uint32_t>(bit)) != 0;
}

// Builds the path from `chain` (leaf first, further certificates as
// candidates) through `issuers` to an anchor in `trusted` (a certificate
// found there byte for byte is an anchor whatever its CA flag), checking
// signatures, validity at `now`, the CA flag and certificate-signing usage
// of every issuer, and revocation against `crls` for every CA of the path.
// The key usage of the leaf is the caller's business.
ChainProblems verify_chain(const std::vector<CertificatePtr>& chain,
                           const std::vector<CertificatePtr>& trusted,
                           const std::vector<CertificatePtr>& issuers,
                           const std::vector<Bytes>& crls, Clock::time_point now);

}  // namespace opcua::crypto
