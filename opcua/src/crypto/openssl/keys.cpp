// RSA keys, signatures and block encryption on OpenSSL 3 (EVP only).

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "crypto/openssl/handles.h"

namespace opcua::crypto {
namespace {

// Refuses to ask for a pass phrase: an encrypted key fails to load.
int no_passphrase(char*, int, int, void*) {
  return -1;
}

EVP_PKEY* public_key(const Certificate& certificate) {
  return X509_get0_pubkey(certificate.handle().x509);
}

bool set_signature_padding(EVP_PKEY_CTX* pctx, SignatureScheme scheme) {
  if (scheme == SignatureScheme::RsaPkcs1Sha256)
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
  // PSS with SHA-256, MGF1 SHA-256 and a 32-byte salt.
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, ossl::md_sha256()) > 0;
}

bool set_encryption_padding(EVP_PKEY_CTX* pctx, EncryptionScheme scheme) {
  const EVP_MD* md = scheme == EncryptionScheme::RsaOaepSha1 ? ossl::md_sha1() : ossl::md_sha256();
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(pctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) > 0;
}

// The server's key makes the same private-key operations over and over, and
// a client that reconnects brings the same certificate, whose parsed form
// the certificate store keeps. OpenSSL 3 looks up the algorithm and sets up
// its provider state whenever a context is made, so each thread keeps the
// contexts it made, one per key, operation and scheme, and reuses them. A
// context holds a reference to its key, so a key's address cannot be taken
// by another while cached.
class KeyContexts {
 public:
  enum class Op { Decrypt, Sign, Encrypt, Verify };

  KeyContexts() = default;
  KeyContexts(const KeyContexts&) = delete;
  KeyContexts& operator=(const KeyContexts&) = delete;
  ~KeyContexts() {
    for (auto& e : entries_) EVP_PKEY_CTX_free(e.ctx);
  }

  // The context for `op` with `key` under `scheme`, set up by `init` when
  // it is not kept yet; null when that fails.
  template <class Init>
  EVP_PKEY_CTX* get(EVP_PKEY* key, Op op, int scheme, Init&& init) {
    Entry* slot = &entries_.front();
    for (auto& e : entries_) {
      if (e.ctx && e.key == key && e.op == op && e.scheme == scheme) {
        e.used = ++clock_;
        return e.ctx;
      }
      if (e.used < slot->used) slot = &e;
    }
    EVP_PKEY_CTX_free(slot->ctx);
    *slot = Entry{};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (!ctx || !init(ctx)) {
      EVP_PKEY_CTX_free(ctx);
      return nullptr;
    }
    *slot = Entry{key, op, scheme, ctx, ++clock_};
    return ctx;
  }

  // Drops a context whose operation failed, so that the next use starts afresh.
  void drop(EVP_PKEY_CTX* ctx) {
    for (auto& e : entries_) {
      if (e.ctx == ctx) {
        EVP_PKEY_CTX_free(e.ctx);
        e = Entry{};
      }
    }
  }

 private:
  struct Entry {
    EVP_PKEY* key = nullptr;
    Op op = Op::Decrypt;
    int scheme = 0;
    EVP_PKEY_CTX* ctx = nullptr;
    std::uint64_t used = 0;
  };
  std::array<Entry, 16> entries_{};
  std::uint64_t clock_ = 0;
};

KeyContexts& key_contexts() {
  thread_local KeyContexts contexts;
  return contexts;
}

}  // namespace

unsigned PrivateKey::bits() const {
  return static_cast<unsigned>(EVP_PKEY_get_bits(handle_->key));
}

Result<PrivateKeyPtr> load_private_key(ByteView pem) {
  ossl::ErrorQueueGuard guard;
  ossl::Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error{"out of memory"};
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
  if (!key) return Error{"not an unencrypted PEM private key"};
  if (!EVP_PKEY_is_a(key, "RSA")) {
    EVP_PKEY_free(key);
    return Error{"not an RSA key"};
  }
  auto handle = std::make_shared<PrivateKey::Handle>();
  handle->key = key;
  return std::make_shared<const PrivateKey>(std::move(handle));
}

Bytes private_key_pem(const PrivateKey& key) {
  ossl::ErrorQueueGuard guard;
  ossl::Owned<BIO> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.handle().key, nullptr, nullptr, 0,
                                            nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot encode the private key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  Bytes out(data, data + size);
  wipe(data, static_cast<std::size_t>(size));
  return out;
}

PrivateKeyPtr generate_rsa_key(unsigned bits) {
  ossl::ErrorQueueGuard guard;
  EVP_PKEY* key = EVP_RSA_gen(bits);
  if (!key) throw std::runtime_error("cannot generate an RSA key");
  auto handle = std::make_shared<PrivateKey::Handle>();
  handle->key = key;
  return std::make_shared<const PrivateKey>(std::move(handle));
}

bool key_matches(const Certificate& certificate, const PrivateKey& key) {
  ossl::ErrorQueueGuard guard;
  return EVP_PKEY_eq(public_key(certificate), key.handle().key) == 1;
}

namespace {

// The kept context that signs with `key`, or checks its signatures, under
// `scheme` (a SHA-256 digest is signed); null when it cannot be set up.
EVP_PKEY_CTX* signature_context(EVP_PKEY* key, KeyContexts::Op op, SignatureScheme scheme) {
  return key_contexts().get(key, op, static_cast<int>(scheme), [&](EVP_PKEY_CTX* c) {
    const int init = op == KeyContexts::Op::Sign ? EVP_PKEY_sign_init(c) : EVP_PKEY_verify_init(c);
    return init == 1 && EVP_PKEY_CTX_set_signature_md(c, ossl::md_sha256()) > 0 &&
           set_signature_padding(c, scheme);
  });
}

bool digest_sha256(ByteView data, std::array<std::uint8_t, 32>& digest) {
  unsigned size = 0;
  return EVP_Digest(data.data(), data.size(), digest.data(), &size, ossl::md_sha256(), nullptr) ==
             1 &&
         size == digest.size();
}

}  // namespace

Bytes sign(const PrivateKey& key, SignatureScheme scheme, ByteView data) {
  ossl::ErrorQueueGuard guard;
  EVP_PKEY* pkey = key.handle().key;
  auto& contexts = key_contexts();
  EVP_PKEY_CTX* pctx = signature_context(pkey, KeyContexts::Op::Sign, scheme);
  std::array<std::uint8_t, 32> digest{};
  std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(pkey));
  Bytes out(size);
  if (!pctx || !digest_sha256(data, digest) ||
      EVP_PKEY_sign(pctx, out.data(), &size, digest.data(), digest.size()) != 1) {
    if (pctx) contexts.drop(pctx);
    throw std::runtime_error("RSA signing failed");
  }
  out.resize(size);
  return out;
}

bool verify(const Certificate& certificate, SignatureScheme scheme, ByteView data,
            ByteView signature) {
  ossl::ErrorQueueGuard guard;
  EVP_PKEY* key = public_key(certificate);
  if (!key) return false;
  EVP_PKEY_CTX* pctx = signature_context(key, KeyContexts::Op::Verify, scheme);
  std::array<std::uint8_t, 32> digest{};
  if (!pctx || !digest_sha256(data, digest)) return false;
  if (EVP_PKEY_verify(pctx, signature.data(), signature.size(), digest.data(), digest.size()) !=
      1) {
    // Also the answer to a forged signature: the context starts afresh.
    key_contexts().drop(pctx);
    return false;
  }
  return true;
}

std::size_t max_plain_block(unsigned key_bits, EncryptionScheme scheme) {
  const std::size_t overhead = scheme == EncryptionScheme::RsaOaepSha1 ? 42 : 66;
  const std::size_t size = key_bits / 8;
  return size > overhead ? size - overhead : 0;
}

bool encrypt_block(const Certificate& certificate, EncryptionScheme scheme, ByteView plain,
                   std::uint8_t* out) {
  ossl::ErrorQueueGuard guard;
  EVP_PKEY* key = public_key(certificate);
  if (!key) return false;
  auto& contexts = key_contexts();
  EVP_PKEY_CTX* pctx =
      contexts.get(key, KeyContexts::Op::Encrypt, static_cast<int>(scheme), [&](EVP_PKEY_CTX* c) {
        return EVP_PKEY_encrypt_init(c) == 1 && set_encryption_padding(c, scheme);
      });
  const auto full = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  std::size_t size = full;
  if (!pctx) return false;
  if (EVP_PKEY_encrypt(pctx, out, &size, plain.data(), plain.size()) != 1) {
    contexts.drop(pctx);
    return false;
  }
  return size == full;
}

std::optional<std::size_t> decrypt_block(const PrivateKey& key, EncryptionScheme scheme,
                                         ByteView block, std::uint8_t* out) {
  ossl::ErrorQueueGuard guard;
  EVP_PKEY* pkey = key.handle().key;
  if (block.size() != static_cast<std::size_t>(EVP_PKEY_get_size(pkey))) return std::nullopt;
  auto& contexts = key_contexts();
  EVP_PKEY_CTX* pctx =
      contexts.get(pkey, KeyContexts::Op::Decrypt, static_cast<int>(scheme), [&](EVP_PKEY_CTX* c) {
        return EVP_PKEY_decrypt_init(c) == 1 && set_encryption_padding(c, scheme);
      });
  std::size_t size = block.size();
  if (!pctx) return std::nullopt;
  if (EVP_PKEY_decrypt(pctx, out, &size, block.data(), block.size()) != 1) {
    contexts.drop(pctx);
    return std::nullopt;
  }
  return size;
}

}  // namespace opcua::crypto
