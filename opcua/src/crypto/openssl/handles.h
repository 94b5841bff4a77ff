#pragma once

// What the OpenSSL backend keeps behind the handles of crypto.h, and the
// small helpers its files share.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/crypto.h"

namespace opcua::crypto {

struct Certificate::Handle {
  X509* x509 = nullptr;
  ~Handle() { X509_free(x509); }
};

struct PrivateKey::Handle {
  EVP_PKEY* key = nullptr;
  ~Handle() { EVP_PKEY_free(key); }
};

namespace ossl {

// Leaves the thread's error queue empty when a public function returns.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

struct Free {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Algorithms fetched once for the process.
const EVP_MD* md_sha1();
const EVP_MD* md_sha256();

// A parsed certificate from an owned X509.
CertificatePtr make_certificate(X509* x509);

}  // namespace ossl
}  // namespace opcua::crypto
