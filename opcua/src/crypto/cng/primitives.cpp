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

BCRYPT_ALG_HANDLE sha1_algorithm() {
  static const BCRYPT_ALG_HANDLE h = open_algorithm(BCRYPT_SHA1_ALGORITHM, 0);
  return h;
}

BCRYPT_ALG_HANDLE sha256_algorithm() {
  static const BCRYPT_ALG_HANDLE h = open_algorithm(BCRYPT_SHA256_ALGORITHM, 0);
  return h;
}

BCRYPT_ALG_HANDLE hmac_algorithm() {
  static const BCRYPT_ALG_HANDLE h =
      open_algorithm(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return h;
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

// One hash (or HMAC, with a key) over up to two parts.
bool hash_into(BCRYPT_ALG_HANDLE alg, ByteView key, ByteView a, ByteView b, std::uint8_t* out,
               ULONG out_size) {
  BCRYPT_HASH_HANDLE h = nullptr;
  // CNG wants a non-null key pointer for an HMAC even when the key is empty.
  static UCHAR empty = 0;
  PUCHAR key_ptr =
      key.empty() ? (alg == hmac_algorithm() ? &empty : nullptr) : const_cast<PUCHAR>(key.data());
  if (!ok(BCryptCreateHash(alg, &h, nullptr, 0, key_ptr, static_cast<ULONG>(key.size()), 0)))
    return false;
  bool good =
      (a.empty() ||
       ok(BCryptHashData(h, const_cast<PUCHAR>(a.data()), static_cast<ULONG>(a.size()), 0))) &&
      (b.empty() ||
       ok(BCryptHashData(h, const_cast<PUCHAR>(b.data()), static_cast<ULONG>(b.size()), 0))) &&
      ok(BCryptFinishHash(h, out, out_size, 0));
  BCryptDestroyHash(h);
  return good;
}

}  // namespace

BCRYPT_ALG_HANDLE rsa_algorithm() {
  static const BCRYPT_ALG_HANDLE h = open_algorithm(BCRYPT_RSA_ALGORITHM, 0);
  return h;
}

bool sha256_into(ByteView data, std::uint8_t* out) {
  return hash_into(sha256_algorithm(), {}, data, {}, out, 32);
}

bool sha1_into(ByteView data, std::uint8_t* out) {
  return hash_into(sha1_algorithm(), {}, data, {}, out, 20);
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
  const BCRYPT_ALG_HANDLE hmac = cng::hmac_algorithm();
  Bytes out;
  out.reserve(length + 32);
  // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + seed).
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> block{};
  bool good = cng::hash_into(hmac, secret, seed, {}, a.data(), 32);
  while (good && out.size() < length) {
    good = cng::hash_into(hmac, secret, a, seed, block.data(), 32);
    out.insert(out.end(), block.begin(), block.end());
    std::array<std::uint8_t, 32> next{};
    good = good && cng::hash_into(hmac, secret, a, {}, next.data(), 32);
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
  Bytes signing_key;
  Bytes encrypting_key;
  std::array<std::uint8_t, 16> iv{};
  ~State() {
    wipe(signing_key);
    wipe(encrypting_key);
    wipe(iv.data(), iv.size());
  }
};

SymmetricCipher::SymmetricCipher(ByteView signing_key, ByteView encrypting_key, ByteView iv)
    : state_(std::make_unique<State>()) {
  state_->signing_key.assign(signing_key.begin(), signing_key.end());
  if (encrypting_key.empty()) return;  // sign-only
  if ((encrypting_key.size() != 16 && encrypting_key.size() != 32) || iv.size() != kBlockSize)
    throw std::invalid_argument("bad AES key or IV size");
  std::memcpy(state_->iv.data(), iv.data(), kBlockSize);
  state_->encrypting_key.assign(encrypting_key.begin(), encrypting_key.end());
}

SymmetricCipher::~SymmetricCipher() = default;

void SymmetricCipher::sign(ByteView data, std::uint8_t* mac) {
  if (!cng::hash_into(cng::hmac_algorithm(), state_->signing_key, data, {}, mac, kSignatureSize))
    throw std::runtime_error("HMAC failed");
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
