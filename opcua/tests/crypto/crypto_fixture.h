#pragma once

// Keys and certificates for the security tests, made once per test process.

#include <map>
#include <utility>

#include "crypto/crypto.h"

namespace opcua::crypto::testing {

using namespace std::chrono_literals;

// A key of `bits`; `slot` tells apart keys of the same size.
inline PrivateKeyPtr test_key(unsigned bits, int slot = 0) {
  static std::map<std::pair<unsigned, int>, PrivateKeyPtr> keys;
  auto& k = keys[{bits, slot}];
  if (!k) k = generate_rsa_key(bits);
  return k;
}

// An application certificate as UA applications use them.
inline CertificateRequest app_request(std::string uri, std::string name = "test app") {
  CertificateRequest r;
  r.common_name = std::move(name);
  r.uri = std::move(uri);
  r.dns_names = {"localhost"};
  r.key_usage = kDigitalSignature | kNonRepudiation | kKeyEncipherment | kDataEncipherment;
  r.server_and_client_auth = true;
  r.not_before = Clock::now() - 24h;
  r.not_after = Clock::now() + 24h * 365;
  return r;
}

inline CertificateRequest ca_request(std::string name) {
  CertificateRequest r;
  r.common_name = std::move(name);
  r.key_usage = kKeyCertSign | kCrlSign;
  r.ca = true;
  r.not_before = Clock::now() - 24h;
  r.not_after = Clock::now() + 24h * 365;
  return r;
}

inline CertificatePtr make_cert(const CertificateRequest& r, const PrivateKey& key,
                                const Certificate* issuer = nullptr,
                                const PrivateKey* issuer_key = nullptr) {
  auto c = create_certificate(r, key, issuer, issuer_key);
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

inline CertificatePtr self_signed(const PrivateKey& key, std::string uri = "urn:test:client") {
  return make_cert(app_request(std::move(uri)), key);
}

}  // namespace opcua::crypto::testing
