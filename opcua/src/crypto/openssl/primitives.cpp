// Random bytes, hashes, P_SHA256 and the symmetric cipher on OpenSSL 3.

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "crypto/openssl/handles.h"

namespace opcua::crypto {
namespace ossl {

// Supplies process-wide OpenSSL algorithm objects and builds on them the primitives the crypto
// layer calls: random bytes, SHA-1 and SHA-256, the P_SHA256 key expansion, constant-time
// comparison, wiping, and a SymmetricCipher that signs with HMAC-SHA256 and encrypts AES-CBC in
// place. Each algorithm is fetched once into a function-local static and shared by every caller.
// HMAC contexts are duplicated from one pre-configured template, keyed once, then restarted with
// that same key for each message. A SymmetricCipher keeps its keyed contexts in a private State,
// so each operation restarts a context instead of keying a new one.
const EVP_MD* md_sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

const EVP_MD* md_sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

namespace {

EVP_MAC* mac_hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Maps the key length in bytes to a cipher: 16 gives AES-128-CBC, 32 gives AES-256-CBC, and any
// other length, 24 included, gives null, which the SymmetricCipher constructor turns into
// invalid_argument.
const EVP_CIPHER* aes_cbc(std::size_t key_size) {
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (key_size == 16) return aes128;
  if (key_size == 32) return aes256;
  return nullptr;
}

// An HMAC-SHA256 context under a fixed, public key. Naming the digest looks
// it up in the provider's tables, and a channel keys six contexts when it
// opens, so keyed contexts start as copies of this one (OpenSSL copies only
// a keyed HMAC context) and take their own key.
const EVP_MAC_CTX* hmac_sha256_template() {
  // Built once on first use; if creating or initialising the context fails, the result stays null
  // for the life of the process and keyed_hmac throws on every call.
  static EVP_MAC_CTX* const ctx = [] {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac_hmac());
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    static const std::uint8_t placeholder[32] = {};
    if (c && EVP_MAC_init(c, placeholder, sizeof placeholder, params) != 1) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    // Drops any errors this one-time setup queued, so they are not reported against a later,
    // unrelated call on this thread.
    ERR_clear_error();
    return c;
  }();
  return ctx;
}

// An HMAC-SHA256 context keyed once; re-initialised per use with its key.
EVP_MAC_CTX* keyed_hmac(ByteView key) {
  // The caller owns the returned context and must release it with EVP_MAC_CTX_free, as p_sha256
  // and State's destructor do.
  const EVP_MAC_CTX* base = hmac_sha256_template();
  EVP_MAC_CTX* ctx = base ? EVP_MAC_CTX_dup(base) : nullptr;
  if (!ctx) throw std::runtime_error("cannot create an HMAC context");
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
  static const std::uint8_t empty = 0;
  // Null parameters keep the SHA256 digest copied from the template; only the key changes.
  if (EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), nullptr) != 1) {
    EVP_MAC_CTX_free(ctx);
    throw std::runtime_error("cannot key an HMAC context");
  }
  return ctx;
}

// Writes HMAC(key, a followed by b) into 32 bytes at out; a null key makes EVP_MAC_init restart
// with the key the context already holds, so one keyed context serves any number of messages. out
// may alias a, because the input is consumed before the final writes. False on any OpenSSL failure
// or an output of another length.
bool hmac_into(EVP_MAC_CTX* ctx, ByteView a, ByteView b, std::uint8_t* out) {
  std::size_t len = 0;
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx, a.data(), a.size()) == 1 &&
         (b.empty() || EVP_MAC_update(ctx, b.data(), b.size()) == 1) &&
         EVP_MAC_final(ctx, out, &len, 32) == 1 && len == 32;
}

}  // namespace
}  // namespace ossl

void random_bytes(std::span<std::uint8_t> out) {
  ossl::ErrorQueueGuard guard;
  // An empty span makes no OpenSSL call and succeeds; otherwise the size is passed to OpenSSL as
  // an int.
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("the random number generator failed");
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes b(count);
  random_bytes(std::span<std::uint8_t>(b));
  return b;
}

std::array<std::uint8_t, 20> sha1(ByteView data) {
  ossl::ErrorQueueGuard guard;
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  // EVP_Digest requires len, but the output array already has the digest's fixed size, so its
  // value is not checked.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, ossl::md_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  return out;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  ossl::ErrorQueueGuard guard;
  std::array<std::uint8_t, 32> out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, ossl::md_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

Bytes p_sha256(ByteView secret, ByteView seed, std::size_t length) {
  ossl::ErrorQueueGuard guard;
  // Keyed once with the secret; every round below only restarts this context.
  EVP_MAC_CTX* ctx = ossl::keyed_hmac(secret);
  Bytes out;
  // Whole 32-byte blocks are appended, so the buffer can pass length by up to 31 bytes before the
  // final resize.
  out.reserve(length + 32);
  // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + seed).
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> block{};
  bool ok = ossl::hmac_into(ctx, seed, {}, a.data());
  // For length 48 the loop runs twice, appending 64 bytes that the resize trims to 48; for length
  // 0 it never runs, yet A(1) is still computed and an empty result returned.
  while (ok && out.size() < length) {
    ok = ossl::hmac_into(ctx, a, seed, block.data());
    out.insert(out.end(), block.begin(), block.end());
    // A(i+1) overwrites A(i) in place.
    ok = ok && ossl::hmac_into(ctx, ByteView(a), {}, a.data());
  }
  // Freed and wiped before the failure check, so the context and the secret-derived A(i) and block
  // do not outlive a throw.
  EVP_MAC_CTX_free(ctx);
  wipe(a.data(), a.size());
  wipe(block.data(), block.size());
  if (!ok) throw std::runtime_error("P_SHA256 failed");
  out.resize(length);
  return out;
}

void wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

bool equal_constant_time(ByteView a, ByteView b) {
  // A length mismatch returns at once: only the contents are compared in constant time, not the
  // lengths.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Owns one SymmetricCipher's OpenSSL contexts; the cipher contexts stay null for a sign-only
// cipher, and the destructor frees all three and wipes the IV.
struct SymmetricCipher::State {
  EVP_MAC_CTX* mac = nullptr;
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  std::array<std::uint8_t, 16> iv{};
  ~State() {
    EVP_MAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
    wipe(iv.data(), iv.size());
  }
};

SymmetricCipher::SymmetricCipher(ByteView signing_key, ByteView encrypting_key, ByteView iv)
    : state_(std::make_unique<State>()) {
  ossl::ErrorQueueGuard guard;
  state_->mac = ossl::keyed_hmac(signing_key);
  // With no encrypting key, encrypt and decrypt later return false, because run_cbc refuses a null
  // context.
  if (encrypting_key.empty()) return;  // sign-only
  const EVP_CIPHER* cipher = ossl::aes_cbc(encrypting_key.size());
  if (!cipher || iv.size() != kBlockSize) throw std::invalid_argument("bad AES key or IV size");
  // Kept because run_cbc restarts from this IV on every call.
  std::memcpy(state_->iv.data(), iv.data(), kBlockSize);
  state_->encrypt = EVP_CIPHER_CTX_new();
  state_->decrypt = EVP_CIPHER_CTX_new();
  if (!state_->encrypt || !state_->decrypt ||
      EVP_EncryptInit_ex2(state_->encrypt, cipher, encrypting_key.data(), iv.data(), nullptr) !=
          1 ||
      EVP_DecryptInit_ex2(state_->decrypt, cipher, encrypting_key.data(), iv.data(), nullptr) !=
          1) {
    // If this throws, state_ is already a constructed member, so its destructor frees whatever
    // contexts were allocated.
    throw std::runtime_error("cannot key the AES cipher");
  }
  // Padding is off, so a buffer must already be a whole number of blocks and the output has
  // exactly the input's length.
  EVP_CIPHER_CTX_set_padding(state_->encrypt, 0);
  EVP_CIPHER_CTX_set_padding(state_->decrypt, 0);
}

SymmetricCipher::~SymmetricCipher() = default;

void SymmetricCipher::sign(ByteView data, std::uint8_t* mac) {
  ossl::ErrorQueueGuard guard;
  // mac must have room for kSignatureSize bytes; failure throws instead of returning false.
  if (!ossl::hmac_into(state_->mac, data, {}, mac)) throw std::runtime_error("HMAC failed");
}

// Recomputes the MAC and compares it in constant time; mac must point to kSignatureSize bytes, and
// an HMAC failure throws from sign rather than returning false.
bool SymmetricCipher::verify(ByteView data, const std::uint8_t* mac) {
  std::array<std::uint8_t, kSignatureSize> expected{};
  sign(data, expected.data());
  return CRYPTO_memcmp(expected.data(), mac, kSignatureSize) == 0;
}

namespace {
// Encrypts or decrypts size bytes in place, restarting ctx from iv with its key unchanged; false
// for a null context, a size that is not a multiple of the block size, or any OpenSSL failure.
bool run_cbc(EVP_CIPHER_CTX* ctx, const std::uint8_t* iv, std::uint8_t* data, std::size_t size,
             bool enc) {
  if (!ctx || size % SymmetricCipher::kBlockSize != 0) return false;
  // Each chunk starts again from the token's IV (OPC UA Part 6, 6.7.5).
  const int init = enc ? EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr)
                       : EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
  if (init != 1) return false;
  std::size_t done = 0;
  while (done < size) {
    // EVP takes int lengths; chunks are far below, but stay correct.
    const int part = static_cast<int>(std::min<std::size_t>(size - done, 1u << 30));
    int out = 0;
    const int r = enc ? EVP_EncryptUpdate(ctx, data + done, &out, data + done, part)
                      : EVP_DecryptUpdate(ctx, data + done, &out, data + done, part);
    // Without padding, each update must return exactly as many bytes as it took.
    if (r != 1 || out != part) return false;
    done += static_cast<std::size_t>(part);
  }
  int tail = 0;
  std::uint8_t scratch[SymmetricCipher::kBlockSize];
  // With padding off, the final call must produce nothing; any tail would be bytes left unwritten,
  // so it counts as failure.
  return (enc ? EVP_EncryptFinal_ex(ctx, scratch, &tail)
              : EVP_DecryptFinal_ex(ctx, scratch, &tail)) == 1 &&
         tail == 0;
}
}  // namespace

bool SymmetricCipher::encrypt(std::uint8_t* data, std::size_t size) {
  ossl::ErrorQueueGuard guard;
  return run_cbc(state_->encrypt, state_->iv.data(), data, size, true);
}

bool SymmetricCipher::decrypt(std::uint8_t* data, std::size_t size) {
  ossl::ErrorQueueGuard guard;
  return run_cbc(state_->decrypt, state_->iv.data(), data, size, false);
}

}  // namespace opcua::crypto
