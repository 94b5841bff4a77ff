#pragma once

// Keys and certificates for the security tests, made once per test process.

#include <map>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

#include "crypto/crypto.h"

namespace opcua::crypto::testing {

// True when the Windows build runs under Wine, whose bcrypt (Wine 8) has no
// RSA-OAEP: every secured policy encrypts with it, so those cases cannot run
// there.
inline bool on_wine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}
inline constexpr const char* kWineHasNoOaep =
    "Wine 8's bcrypt answers STATUS_NOT_IMPLEMENTED for RSA-OAEP";
// And after one RSA-PSS signature made or checked with a key, Wine 8 uses
// that key for PSS only: PKCS#1 signatures with it fail from then on.
inline constexpr const char* kWinePssTaintsKeys =
    "Wine 8's bcrypt keeps a key PSS-only once it made or checked a PSS signature";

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
