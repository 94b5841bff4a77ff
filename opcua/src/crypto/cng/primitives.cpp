// Random bytes, hashes, P_SHA256 and the symmetric cipher on CNG (bcrypt).

#include <cstring>
#include <stdexcept>

#include "crypto/cng/handles.h"

namespace opcua::crypto {
namespace cng {
namespace {

BCRYPT_ALG_HANDLE open_algorithm(const wchar_t* id, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&h, id, nullptr, flags)))
    throw std::runtime_error("cannot open a CNG algorithm provider");
  return h;
}

// A hash provider; null when CNG has none for `id` (callers then fail the
// one operation instead of throwing).
BCRYPT_ALG_HANDLE open_hash(const wchar_t* id, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  return ok(BCryptOpenAlgorithmProvider(&h, id, nullptr, flags)) ? h : nullptr;
}

// HMAC-SHA256. A reusable hash object (Windows 8 and later) is keyed once and
// returns to that keyed state after every BCryptFinishHash; older Windows
// refuses the flag and gets an object per MAC.
struct HmacProvider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  bool reusable = false;
};

const HmacProvider& hmac_provider() {
  static const HmacProvider p = [] {
    if (BCRYPT_ALG_HANDLE h = open_hash(BCRYPT_SHA256_ALGORITHM,
                                        BCRYPT_ALG_HANDLE_HMAC_FLAG | BCRYPT_HASH_REUSABLE_FLAG))
      return HmacProvider{h, true};
    return HmacProvider{open_hash(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG), false};
  }();
  return p;
}

BCRYPT_ALG_HANDLE aes_cbc_algorithm() {
  static const BCRYPT_ALG_HANDLE h = [] {
    BCRYPT_ALG_HANDLE a = open_algorithm(BCRYPT_AES_ALGORITHM, 0);
    const wchar_t mode[] = BCRYPT_CHAIN_MODE_CBC;
    if (!ok(BCryptSetProperty(a, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)), sizeof mode,
                              0))) {
      throw std::runtime_error("cannot select AES-CBC");
    }
    return a;
  }();
  return h;
}

// CNG wants a non-null key pointer for an HMAC even when the key is empty.
PUCHAR hmac_key(ByteView key) {
  static UCHAR empty = 0;
  return key.empty() ? &empty : const_cast<PUCHAR>(key.data());
}

// Feeds up to two parts to `h` and finishes it.
bool hash_parts(BCRYPT_HASH_HANDLE h, ByteView a, ByteView b, std::uint8_t* out, ULONG out_size) {
  return (a.empty() ||
          ok(BCryptHashData(h, const_cast<PUCHAR>(a.data()), static_cast<ULONG>(a.size()), 0))) &&
         (b.empty() ||
          ok(BCryptHashData(h, const_cast<PUCHAR>(b.data()), static_cast<ULONG>(b.size()), 0))) &&
         ok(BCryptFinishHash(h, out, out_size, 0));
}

// One hash (or HMAC, with a key) over up to two parts, in an object of its own.
bool hash_into(BCRYPT_ALG_HANDLE alg, PUCHAR key, ULONG key_size, ByteView a, ByteView b,
               std::uint8_t* out, ULONG out_size) {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!alg || !ok(BCryptCreateHash(alg, &h, nullptr, 0, key, key_size, 0))) return false;
  const bool good = hash_parts(h, a, b, out, out_size);
  BCryptDestroyHash(h);
  return good;
}

// HMAC-SHA256 under one key.
class Hmac {
 public:
  explicit Hmac(ByteView key) {
    const HmacProvider& p = hmac_provider();
    if (!p.reusable) {
      key_.assign(key.begin(), key.end());
    } else if (!p.alg ||
               !ok(BCryptCreateHash(p.alg, &hash_, nullptr, 0, hmac_key(key),
                                    static_cast<ULONG>(key.size()), BCRYPT_HASH_REUSABLE_FLAG))) {
      hash_ = nullptr;  // every MAC fails
    }
  }
  ~Hmac() {
    if (hash_) BCryptDestroyHash(hash_);
    wipe(key_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  // The MAC of a then b into `out` (32 bytes).
  bool mac(ByteView a, ByteView b, std::uint8_t* out) {
    const HmacProvider& p = hmac_provider();
    if (!p.reusable)
      return hash_into(p.alg, hmac_key(key_), static_cast<ULONG>(key_.size()), a, b, out, 32);
    if (!hash_) return false;
    if (hash_parts(hash_, a, b, out, 32)) return true;
    // A step that failed leaves the object part-way through a MAC: it must
    // not start the next one from there.
    BCryptDestroyHash(hash_);
    hash_ = nullptr;
    return false;
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;  // reusable, keyed
  Bytes key_;                          // without reusable objects
};

// The hash providers, each opened once for the process (CNG lets threads
// share an algorithm handle; hash objects are made per call).
BCRYPT_ALG_HANDLE hash_algorithm(Hash hash) {
  switch (hash) {
    case Hash::Sha1: {
      static const BCRYPT_ALG_HANDLE h = open_hash(BCRYPT_SHA1_ALGORITHM, 0);
      return h;
    }
    case Hash::Sha256: {
      static const BCRYPT_ALG_HANDLE h = open_hash(BCRYPT_SHA256_ALGORITHM, 0);
      return h;
    }
    case Hash::Sha384: {
      static const BCRYPT_ALG_HANDLE h = open_hash(BCRYPT_SHA384_ALGORITHM, 0);
      return h;
    }
    case Hash::Sha512: {
      static const BCRYPT_ALG_HANDLE h = open_hash(BCRYPT_SHA512_ALGORITHM, 0);
      return h;
    }
    default:
      return nullptr;
  }
}

std::size_t hash_size(Hash hash) {
  switch (hash) {
    case Hash::Sha1:
      return 20;
    case Hash::Sha256:
      return 32;
    case Hash::Sha384:
      return 48;
    case Hash::Sha512:
      return 64;
    default:
      return 0;
  }
}

}  // namespace

BCRYPT_ALG_HANDLE rsa_algorithm() {
  static const BCRYPT_ALG_HANDLE h = open_algorithm(BCRYPT_RSA_ALGORITHM, 0);
  return h;
}

std::optional<Bytes> digest(Hash hash, ByteView data) {
  Bytes out(hash_size(hash));
  if (out.empty() || !hash_into(hash_algorithm(hash), nullptr, 0, data, {}, out.data(),
                                static_cast<ULONG>(out.size()))) {
    return std::nullopt;
  }
  return out;
}

bool sha256_into(ByteView data, std::uint8_t* out) {
  return hash_into(hash_algorithm(Hash::Sha256), nullptr, 0, data, {}, out, 32);
}

bool sha1_into(ByteView data, std::uint8_t* out) {
  return hash_into(hash_algorithm(Hash::Sha1), nullptr, 0, data, {}, out, 20);
}

}  // namespace cng

void random_bytes(std::span<std::uint8_t> out) {
  // The system generator, as the documentation of BCryptGenRandom
  // recommends for callers without an algorithm handle of their own.
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    if (!cng::ok(
            BCryptGenRandom(nullptr, out.data() + done, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::runtime_error("the random number generator failed");
    }
    done += part;
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes b(count);
  random_bytes(std::span<std::uint8_t>(b));
  return b;
}

std::array<std::uint8_t, 20> sha1(ByteView data) {
  std::array<std::uint8_t, 20> out{};
  if (!cng::sha1_into(data, out.data())) throw std::runtime_error("SHA-1 failed");
  return out;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  if (!cng::sha256_into(data, out.data())) throw std::runtime_error("SHA-256 failed");
  return out;
}

Bytes p_sha256(ByteView secret, ByteView seed, std::size_t length) {
  cng::Hmac hmac(secret);
  Bytes out;
  out.reserve(length + 32);
  // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + seed).
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> block{};
  bool good = hmac.mac(seed, {}, a.data());
  while (good && out.size() < length) {
    good = hmac.mac(a, seed, block.data());
    out.insert(out.end(), block.begin(), block.end());
    std::array<std::uint8_t, 32> next{};
    good = good && hmac.mac(a, {}, next.data());
    a = next;
    wipe(next.data(), next.size());
  }
  wipe(a.data(), a.size());
  wipe(block.data(), block.size());
  if (!good) throw std::runtime_error("P_SHA256 failed");
  out.resize(length);
  return out;
}

void wipe(void* data, std::size_t size) {
  if (size != 0) SecureZeroMemory(data, size);
}

bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

struct SymmetricCipher::State {
  explicit State(ByteView signing_key) : hmac(signing_key) {}
  cng::Hmac hmac;
  Bytes encrypting_key;
  std::array<std::uint8_t, 16> iv{};
  ~State() {
    wipe(encrypting_key);
    wipe(iv.data(), iv.size());
  }
};

SymmetricCipher::SymmetricCipher(ByteView signing_key, ByteView encrypting_key, ByteView iv)
    : state_(std::make_unique<State>(signing_key)) {
  if (encrypting_key.empty()) return;  // sign-only
  if ((encrypting_key.size() != 16 && encrypting_key.size() != 32) || iv.size() != kBlockSize)
    throw std::invalid_argument("bad AES key or IV size");
  std::memcpy(state_->iv.data(), iv.data(), kBlockSize);
  state_->encrypting_key.assign(encrypting_key.begin(), encrypting_key.end());
}

SymmetricCipher::~SymmetricCipher() = default;

void SymmetricCipher::sign(ByteView data, std::uint8_t* mac) {
  if (!state_->hmac.mac(data, {}, mac)) throw std::runtime_error("HMAC failed");
}

bool SymmetricCipher::verify(ByteView data, const std::uint8_t* mac) {
  std::array<std::uint8_t, kSignatureSize> expected{};
  sign(data, expected.data());
  return equal_constant_time(expected, ByteView(mac, kSignatureSize));
}

namespace {
bool run_cbc(const Bytes& aes_key, const std::array<std::uint8_t, 16>& token_iv, std::uint8_t* data,
             std::size_t size, bool enc) {
  if (aes_key.empty() || size % SymmetricCipher::kBlockSize != 0 || size > 0xFFFFFFF0u)
    return false;
  // Each chunk starts again from the token's IV (OPC UA Part 6, 6.7.5). A
  // key object of its own per chunk: Windows restarts from the IV buffer it
  // is given, but Wine keeps a key's CBC state when that IV equals the last
  // one it saw, so a reused key would go on chaining there.
  cng::KeyHandle key;
  if (!cng::ok(BCryptGenerateSymmetricKey(cng::aes_cbc_algorithm(), &key.key, nullptr, 0,
                                          const_cast<PUCHAR>(aes_key.data()),
                                          static_cast<ULONG>(aes_key.size()), 0))) {
    return false;
  }
  // CNG updates the IV buffer it is given, so it gets a copy.
  std::array<std::uint8_t, 16> iv = token_iv;
  ULONG done = 0;
  const ULONG n = static_cast<ULONG>(size);
  const NTSTATUS s =
      enc ? BCryptEncrypt(key.key, data, n, nullptr, iv.data(), 16, data, n, &done, 0)
          : BCryptDecrypt(key.key, data, n, nullptr, iv.data(), 16, data, n, &done, 0);
  return cng::ok(s) && done == n;
}
}  // namespace

bool SymmetricCipher::encrypt(std::uint8_t* data, std::size_t size) {
  return run_cbc(state_->encrypting_key, state_->iv, data, size, true);
}

bool SymmetricCipher::decrypt(std::uint8_t* data, std::size_t size) {
  return run_cbc(state_->encrypting_key, state_->iv, data, size, false);
}

}  // namespace opcua::crypto
