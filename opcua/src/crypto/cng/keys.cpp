// RSA keys, signatures and block encryption on CNG (bcrypt). Keys travel as
// PKCS#8 PEM, written and read by this backend's DER code.

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "crypto/cng/der.h"
#include "crypto/cng/handles.h"

namespace opcua::crypto {
namespace cng {
namespace {

// rsaEncryption, 1.2.840.113549.1.1.1 (RFC 8017, A.1).
constexpr std::uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Returns `b` with zero bytes in front up to `size`; a `b` already longer than `size` comes back
// whole and so longer than asked, which is how the `add` step of import_pkcs1 notices a number
// that overflows its field.
Bytes left_pad(ByteView b, std::size_t size) {
  Bytes out(size > b.size() ? size - b.size() : 0, 0);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with padding and no line breaks. Example: 4 input bytes give one full 3-byte
// group as 4 characters, then 1 leftover byte as 2 characters plus "==", 8 characters in all.
std::string base64(ByteView data) {
  std::string out;
  std::size_t i = 0;
  // Each pass packs three bytes into 24 bits and emits four 6-bit indices, high bits first; the
  // loop stops while one or two bytes remain.
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += kBase64[(v >> k) & 63];
  }
  if (i + 1 == data.size()) {
    const unsigned v = data[i] << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Decodes base64 while skipping line breaks, spaces and tabs. Bits build up 6 at a time and a byte
// is emitted whenever 8 are ready; leftover bits under 8 are dropped at the end, so padding
// characters are counted but carry no data.
std::optional<Bytes> unbase64(std::string_view text) {
  Bytes out;
  unsigned acc = 0;
  int bits = 0;
  int pad = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    // Once an '=' has been seen, any further non-whitespace character other than '=' rejects the
    // whole text.
    if (pad) return std::nullopt;  // data after the padding
    const char* p = std::strchr(kBase64, c);
    // strchr also matches the string's terminating NUL, so a NUL character is rejected by hand.
    if (!p || c == 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(p - kBase64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
}

}  // namespace

// Finds the first BEGIN line for `label` and the first END line with the same label after it; the
// text between them is decoded whatever else the PEM holds.
std::optional<Bytes> pem_block(ByteView pem, std::string_view label) {
  const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const auto b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  const auto body = b + begin.size();
  const auto e = text.find(end, body);
  if (e == std::string_view::npos) return std::nullopt;
  const auto inner = text.substr(body, e - body);
  // RFC 1421 headers (an encrypted legacy key) are not base64.
  if (inner.find(':') != std::string_view::npos) return std::nullopt;
  return unbase64(inner);
}

// The body is cut into lines of 64 characters; an empty `der` gives just the BEGIN and END lines.
std::string pem_text(ByteView der, std::string_view label) {
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  const std::string b64 = base64(der);
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

// Builds a BCRYPT_RSAPUBLIC_BLOB: the header, then the exponent, then the modulus, both
// big-endian. Moduli over 2048 bytes, or empty numbers, give null rather than an import attempt.
std::shared_ptr<KeyHandle> import_public_key(const RsaPublic& key) {
  if (key.modulus.empty() || key.exponent.empty() || key.modulus.size() > 2048) return nullptr;
  Bytes blob(sizeof(BCRYPT_RSAKEY_BLOB));
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  // BitLength counts every byte of the modulus, so it expects a magnitude with no leading zero
  // byte, the form export_public produces.
  header.BitLength = static_cast<ULONG>(key.modulus.size() * 8);
  header.cbPublicExp = static_cast<ULONG>(key.exponent.size());
  header.cbModulus = static_cast<ULONG>(key.modulus.size());
  std::memcpy(blob.data(), &header, sizeof header);
  blob.insert(blob.end(), key.exponent.begin(), key.exponent.end());
  blob.insert(blob.end(), key.modulus.begin(), key.modulus.end());
  auto h = std::make_shared<KeyHandle>();
  if (!ok(BCryptImportKeyPair(rsa_algorithm(), nullptr, BCRYPT_RSAPUBLIC_BLOB, &h->key, blob.data(),
                              static_cast<ULONG>(blob.size()), 0))) {
    return nullptr;
  }
  return h;
}

namespace {

// Bits of a big-endian magnitude after leading zeros. Example: {0x00, 0x01, 0x00} skips one zero
// byte, counts (3 - 1 - 1) * 8 = 8, then one bit for 0x01, giving 9. All zeros or empty give 0.
unsigned bit_length(ByteView magnitude) {
  std::size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  if (i == magnitude.size()) return 0;
  unsigned bits = static_cast<unsigned>((magnitude.size() - i - 1) * 8);
  for (std::uint8_t b = magnitude[i]; b; b >>= 1) ++bits;
  return bits;
}

// The numbers of a BCRYPT_RSAFULLPRIVATE_BLOB export, for PKCS#1.
struct FullPrivate {
  // The layout order of a full private blob; the destructor wipes the secret numbers and leaves
  // only the public e and n.
  Bytes e, n, p, q, dp, dq, qinv, d;
  ~FullPrivate() {
    for (Bytes* b : {&p, &q, &dp, &dq, &qinv, &d}) wipe(*b);
  }
};

// Two calls: the first asks only for the size, the second fills a buffer of that size. Every
// failure path wipes the buffer, which holds secret numbers.
std::optional<FullPrivate> export_full(BCRYPT_KEY_HANDLE key) {
  ULONG size = 0;
  if (!ok(BCryptExportKey(key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0)))
    return std::nullopt;
  Bytes blob(size);
  if (!ok(BCryptExportKey(key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, blob.data(), size, &size, 0)) ||
      size < sizeof(BCRYPT_RSAKEY_BLOB)) {
    wipe(blob);
    return std::nullopt;
  }
  BCRYPT_RSAKEY_BLOB h{};
  std::memcpy(&h, blob.data(), sizeof h);
  // A full private blob holds e, then n and d at modulus size, p, dp and qinv at the size of the
  // first prime, and q and dq at the size of the second. Example: 2048 bits, 3-byte e, 128-byte
  // primes: 24 + 3 + 512 + 384 + 256 bytes, assuming the six-ULONG header.
  const std::size_t need =
      sizeof h + h.cbPublicExp + h.cbModulus * 2 + h.cbPrime1 * 3 + h.cbPrime2 * 2;
  if (size < need) {
    wipe(blob);
    return std::nullopt;
  }
  FullPrivate f;
  std::size_t pos = sizeof h;
  auto take = [&](std::size_t n) {
    Bytes b(blob.begin() + static_cast<std::ptrdiff_t>(pos),
            blob.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return b;
  };
  // The take calls must keep the blob order e, n, p, q, dp, dq, qinv, d, since each starts where
  // the previous one ended.
  f.e = take(h.cbPublicExp);
  f.n = take(h.cbModulus);
  f.p = take(h.cbPrime1);
  f.q = take(h.cbPrime2);
  f.dp = take(h.cbPrime1);
  f.dq = take(h.cbPrime2);
  f.qinv = take(h.cbPrime1);
  f.d = take(h.cbModulus);
  wipe(blob);
  return f;
}

// Same size-then-fill pattern as export_full, reading only the exponent and modulus that follow
// the header.
std::optional<RsaPublic> export_public(BCRYPT_KEY_HANDLE key) {
  ULONG size = 0;
  if (!ok(BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0)))
    return std::nullopt;
  Bytes blob(size);
  if (!ok(BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, blob.data(), size, &size, 0)) ||
      size < sizeof(BCRYPT_RSAKEY_BLOB)) {
    return std::nullopt;
  }
  BCRYPT_RSAKEY_BLOB h{};
  std::memcpy(&h, blob.data(), sizeof h);
  if (size < sizeof h + h.cbPublicExp + h.cbModulus) return std::nullopt;
  RsaPublic r;
  const auto* p = blob.data() + sizeof h;
  r.exponent.assign(p, p + h.cbPublicExp);
  r.modulus.assign(p + h.cbPublicExp, p + h.cbPublicExp + h.cbModulus);
  // Big-endian magnitudes without leading zeros, as a certificate holds them.
  for (Bytes* b : {&r.exponent, &r.modulus}) {
    std::size_t i = 0;
    while (i + 1 < b->size() && (*b)[i] == 0) ++i;
    b->erase(b->begin(), b->begin() + static_cast<std::ptrdiff_t>(i));
  }
  return r;
}

// Ownership of `key` passes to the KeyHandle first, so a failed public export that throws still
// destroys the CNG key when `handle` goes away.
PrivateKeyPtr make_private_key(BCRYPT_KEY_HANDLE key) {
  auto handle = std::make_shared<PrivateKey::Handle>();
  handle->key = std::make_shared<KeyHandle>(key);
  auto pub = export_public(key);
  if (!pub) throw std::runtime_error("cannot read the RSA public key");
  handle->public_key = std::move(*pub);
  handle->bits = bit_length(handle->public_key.modulus);
  return std::make_shared<const PrivateKey>(std::move(handle));
}

// RSAPrivateKey (RFC 8017, A.1.2) into a CNG key.
Result<PrivateKeyPtr> import_pkcs1(ByteView der) {
  der::Reader outer(der);
  auto seq = outer.expect(der::kSequence);
  if (!seq || !outer.empty()) return Error{"not an RSA private key"};
  der::Reader r(seq->content);
  // Reads nine INTEGERs in order; the elements after the ninth are not read.
  Bytes n[9];
  for (auto& v : n) {
    auto e = r.expect(der::kInteger);
    auto m = e ? der::unsigned_integer(e->content) : std::nullopt;
    if (!m) return Error{"not an RSA private key"};
    v = std::move(*m);
  }
  // n[0] version, 1 n, 2 e, 3 d, 4 p, 5 q, 6 dp, 7 dq, 8 qinv
  if (!n[0].empty() || n[1].empty() || n[2].empty() || n[4].empty() || n[5].empty())
    return Error{"not a two-prime RSA private key"};
  // The blob fields are sized from the decoded magnitudes: modulus size for n and d, prime sizes
  // for the CRT values. A CRT value longer than its prime makes `add` fail.
  const std::size_t mod = n[1].size(), p1 = n[4].size(), p2 = n[5].size();
  BCRYPT_RSAKEY_BLOB h{};
  h.Magic = BCRYPT_RSAFULLPRIVATE_MAGIC;
  h.BitLength = bit_length(n[1]);
  h.cbPublicExp = static_cast<ULONG>(n[2].size());
  h.cbModulus = static_cast<ULONG>(mod);
  h.cbPrime1 = static_cast<ULONG>(p1);
  h.cbPrime2 = static_cast<ULONG>(p2);
  Bytes blob(sizeof h);
  std::memcpy(blob.data(), &h, sizeof h);
  auto add = [&](const Bytes& b, std::size_t size) {
    Bytes padded = left_pad(b, size);
    if (padded.size() != size) return false;
    blob.insert(blob.end(), padded.begin(), padded.end());
    wipe(padded);
    return true;
  };
  // The order of these `add` calls must match the full private blob layout that export_full reads
  // back.
  const bool sized = add(n[2], n[2].size()) && add(n[1], mod) && add(n[4], p1) && add(n[5], p2) &&
                     add(n[6], p1) && add(n[7], p2) && add(n[8], p1) && add(n[3], mod);
  // The decoded numbers and the blob are wiped whether or not the import succeeds; on success the
  // new key's ownership passes to make_private_key.
  for (auto& v : n) wipe(v);
  BCRYPT_KEY_HANDLE key = nullptr;
  const bool imported =
      sized && ok(BCryptImportKeyPair(rsa_algorithm(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &key,
                                      blob.data(), static_cast<ULONG>(blob.size()), 0));
  wipe(blob);
  if (!imported) return Error{"the RSA private key cannot be used"};
  return make_private_key(key);
}

// PrivateKeyInfo (RFC 5208, 5) holding an RSA key.
Result<PrivateKeyPtr> import_pkcs8(ByteView der) {
  // PrivateKeyInfo is read as version, AlgorithmIdentifier, OCTET STRING; only the algorithm OID
  // is checked, and the octets must be a PKCS#1 RSAPrivateKey.
  der::Reader outer(der);
  auto seq = outer.expect(der::kSequence);
  if (!seq || !outer.empty()) return Error{"not a PKCS#8 private key"};
  der::Reader r(seq->content);
  auto version = r.expect(der::kInteger);
  auto alg = r.expect(der::kSequence);
  auto key = r.expect(der::kOctetString);
  if (!version || !alg || !key) return Error{"not a PKCS#8 private key"};
  der::Reader a(alg->content);
  auto id = a.expect(der::kOid);
  if (!id || !std::equal(id->content.begin(), id->content.end(), std::begin(kRsaEncryption),
                         std::end(kRsaEncryption))) {
    return Error{"not an RSA key"};
  }
  return import_pkcs1(key->content);
}

// Null for hashes other than these four; digest already returns nothing for those, so the signing
// paths stop before a null id reaches CNG.
const wchar_t* hash_id(Hash hash) {
  switch (hash) {
    case Hash::Sha1:
      return BCRYPT_SHA1_ALGORITHM;
    case Hash::Sha256:
      return BCRYPT_SHA256_ALGORITHM;
    case Hash::Sha384:
      return BCRYPT_SHA384_ALGORITHM;
    case Hash::Sha512:
      return BCRYPT_SHA512_ALGORITHM;
    default:
      return nullptr;
  }
}

}  // namespace

// The hash is taken here and CNG signs the digest. The first BCryptSignHash call only reports the
// signature size, and the result is trimmed to what the second one wrote.
Bytes sign_pkcs1(BCRYPT_KEY_HANDLE key, Hash hash, ByteView data) {
  auto d = digest(hash, data);
  if (!d) throw std::runtime_error("RSA signing failed");
  BCRYPT_PKCS1_PADDING_INFO info{hash_id(hash)};
  ULONG size = 0;
  if (!ok(BCryptSignHash(key, &info, d->data(), static_cast<ULONG>(d->size()), nullptr, 0, &size,
                         BCRYPT_PAD_PKCS1))) {
    throw std::runtime_error("RSA signing failed");
  }
  Bytes out(size);
  if (!ok(BCryptSignHash(key, &info, d->data(), static_cast<ULONG>(d->size()), out.data(), size,
                         &size, BCRYPT_PAD_PKCS1))) {
    throw std::runtime_error("RSA signing failed");
  }
  out.resize(size);
  return out;
}

// False for a null key, a hash digest cannot compute, or an empty signature; only a status of
// exactly zero counts as valid.
bool verify_pkcs1(BCRYPT_KEY_HANDLE key, Hash hash, ByteView data, ByteView signature) {
  auto d = digest(hash, data);
  if (!key || !d || signature.empty()) return false;
  BCRYPT_PKCS1_PADDING_INFO info{hash_id(hash)};
  return BCryptVerifySignature(key, &info, d->data(), static_cast<ULONG>(d->size()),
                               const_cast<PUCHAR>(signature.data()),
                               static_cast<ULONG>(signature.size()), BCRYPT_PAD_PKCS1) == 0;
}

// SEQUENCE { modulus INTEGER, exponent INTEGER }.
Bytes rsa_public_key_der(const RsaPublic& key) {
  return der::sequence({der::integer(key.modulus), der::integer(key.exponent)});
}

// SEQUENCE { rsaEncryption OID, NULL }.
Bytes rsa_algorithm_identifier() {
  return der::sequence({der::oid(kRsaEncryption), der::null()});
}

}  // namespace cng

unsigned PrivateKey::bits() const {
  return handle_->bits;
}

// The PKCS#8 label is tried first, then PKCS#1. A block carrying headers yields nothing and the
// next label is tried. The decoded DER is wiped after each import, whether it succeeded or not.
Result<PrivateKeyPtr> load_private_key(ByteView pem) {
  if (auto der = cng::pem_block(pem, "PRIVATE KEY")) {
    auto key = cng::import_pkcs8(*der);
    wipe(*der);
    return key;
  }
  if (auto der = cng::pem_block(pem, "RSA PRIVATE KEY")) {
    auto key = cng::import_pkcs1(*der);
    wipe(*der);
    return key;
  }
  return Error{"not an unencrypted PEM private key"};
}

// Exports the key numbers from CNG, builds RSAPrivateKey version 0, wraps it in PrivateKeyInfo
// version 0 with the rsaEncryption identifier, and wipes every intermediate copy; only the
// returned PEM is left for the caller to wipe.
Bytes private_key_pem(const PrivateKey& key) {
  auto f = cng::export_full(key.handle().key->key);
  if (!f) throw std::runtime_error("cannot encode the private key");
  Bytes pkcs1 = der::sequence({der::small_integer(0), der::integer(f->n), der::integer(f->e),
                               der::integer(f->d), der::integer(f->p), der::integer(f->q),
                               der::integer(f->dp), der::integer(f->dq), der::integer(f->qinv)});
  const Bytes alg = cng::rsa_algorithm_identifier();
  Bytes octets = der::element(der::kOctetString, pkcs1);
  Bytes pkcs8 = der::sequence({der::small_integer(0), alg, octets});
  std::string text = cng::pem_text(pkcs8, "PRIVATE KEY");
  Bytes out(text.begin(), text.end());
  wipe(pkcs1);
  wipe(octets);
  wipe(pkcs8);
  wipe(text.data(), text.size());
  return out;
}

// A generated key pair cannot be used until it has been finalized; on either failure the half-made
// key is destroyed before throwing.
PrivateKeyPtr generate_rsa_key(unsigned bits) {
  BCRYPT_KEY_HANDLE key = nullptr;
  if (!cng::ok(BCryptGenerateKeyPair(cng::rsa_algorithm(), &key, bits, 0)) ||
      !cng::ok(BCryptFinalizeKeyPair(key, 0))) {
    if (key) BCryptDestroyKey(key);
    throw std::runtime_error("cannot generate an RSA key");
  }
  return cng::make_private_key(key);
}

bool key_matches(const Certificate& certificate, const PrivateKey& key) {
  const auto& a = certificate.handle().public_key;
  const auto& b = key.handle().public_key;
  // A certificate whose public key was not read has an empty modulus and never matches.
  return !a.modulus.empty() && a.modulus == b.modulus && a.exponent == b.exponent;
}

// PKCS#1 v1.5 goes through sign_pkcs1; any other scheme is PSS over a SHA-256 digest with a
// 32-byte salt, using the same size-then-sign calls.
Bytes sign(const PrivateKey& key, SignatureScheme scheme, ByteView data) {
  if (scheme == SignatureScheme::RsaPkcs1Sha256)
    return cng::sign_pkcs1(key.handle().key->key, Hash::Sha256, data);
  // PSS with SHA-256, MGF1 SHA-256 and a 32-byte salt.
  std::array<std::uint8_t, 32> d{};
  if (!cng::sha256_into(data, d.data())) throw std::runtime_error("RSA signing failed");
  BCRYPT_PSS_PADDING_INFO info{BCRYPT_SHA256_ALGORITHM, 32};
  ULONG size = 0;
  const BCRYPT_KEY_HANDLE k = key.handle().key->key;
  if (!cng::ok(BCryptSignHash(k, &info, d.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PSS)))
    throw std::runtime_error("RSA signing failed");
  Bytes out(size);
  if (!cng::ok(BCryptSignHash(k, &info, d.data(), 32, out.data(), size, &size, BCRYPT_PAD_PSS)))
    throw std::runtime_error("RSA signing failed");
  out.resize(size);
  return out;
}

// A certificate whose key CNG would not import has a null key and every signature fails.
bool verify(const Certificate& certificate, SignatureScheme scheme, ByteView data,
            ByteView signature) {
  const auto& key = certificate.handle().key;
  if (!key) return false;
  if (scheme == SignatureScheme::RsaPkcs1Sha256)
    return cng::verify_pkcs1(key->key, Hash::Sha256, data, signature);
  std::array<std::uint8_t, 32> d{};
  if (!cng::sha256_into(data, d.data()) || signature.empty()) return false;
  BCRYPT_PSS_PADDING_INFO info{BCRYPT_SHA256_ALGORITHM, 32};
  return BCryptVerifySignature(key->key, &info, d.data(), 32, const_cast<PUCHAR>(signature.data()),
                               static_cast<ULONG>(signature.size()), BCRYPT_PAD_PSS) == 0;
}

// OAEP overhead is 2 * hash length + 2: 42 for SHA-1, 66 for SHA-256. Example: a 2048-bit key has
// 256-byte blocks, leaving 214 plain bytes with SHA-1 or 190 with SHA-256; keys of 42 or 66 bytes
// or less give 0.
std::size_t max_plain_block(unsigned key_bits, EncryptionScheme scheme) {
  const std::size_t overhead = scheme == EncryptionScheme::RsaOaepSha1 ? 42 : 66;
  const std::size_t size = key_bits / 8;
  return size > overhead ? size - overhead : 0;
}

namespace {
// OAEP padding with the scheme's hash and no label.
BCRYPT_OAEP_PADDING_INFO oaep(EncryptionScheme scheme) {
  return BCRYPT_OAEP_PADDING_INFO{
      scheme == EncryptionScheme::RsaOaepSha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM,
      nullptr, 0};
}
}  // namespace

// The output size is taken from the certificate's key_bits, and the call counts as a success only
// when CNG wrote exactly that many bytes.
bool encrypt_block(const Certificate& certificate, EncryptionScheme scheme, ByteView plain,
                   std::uint8_t* out) {
  const auto& key = certificate.handle().key;
  if (!key || plain.size() > max_plain_block(certificate.key_bits, scheme)) return false;
  auto info = oaep(scheme);
  const ULONG size = certificate.key_bits / 8;
  ULONG done = 0;
  return cng::ok(BCryptEncrypt(key->key, const_cast<PUCHAR>(plain.data()),
                               static_cast<ULONG>(plain.size()), &info, nullptr, 0, out, size,
                               &done, BCRYPT_PAD_OAEP)) &&
         done == size;
}

std::optional<std::size_t> decrypt_block(const PrivateKey& key, EncryptionScheme scheme,
                                         ByteView block, std::uint8_t* out) {
  // Only a block of exactly the key size is accepted, and `out` is given the block's size as room;
  // the returned count is the plain length CNG reports.
  if (block.size() != key.bits() / 8) return std::nullopt;
  auto info = oaep(scheme);
  ULONG done = 0;
  if (!cng::ok(BCryptDecrypt(key.handle().key->key, const_cast<PUCHAR>(block.data()),
                             static_cast<ULONG>(block.size()), &info, nullptr, 0, out,
                             static_cast<ULONG>(block.size()), &done, BCRYPT_PAD_OAEP))) {
    return std::nullopt;
  }
  return done;
}

}  // namespace opcua::crypto
