// The crypto interface, whatever backend implements it: a second backend
// proves itself by passing this file unchanged.

#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "crypto/policy.h"
#include "crypto_fixture.h"

namespace opcua::crypto {
namespace {

using namespace testing;

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(CryptoPrimitives, PSha256MatchesThePublishedTls12PrfVector) {
  // TLS 1.2 PRF with SHA-256: P_SHA256(secret, label + seed).
  const auto secret = hex("9bbe436ba940f017b17652849a71db35");
  auto seed = text("test label");
  const auto s2 = hex("a0ba9f936cda311827a6f796ffd5198c");
  seed.insert(seed.end(), s2.begin(), s2.end());
  const auto expected =
      hex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e"
          "14baf9af"
          "0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a51"
          "10fff701"
          "87347b66");
  EXPECT_EQ(p_sha256(secret, seed, 100), expected);
  // A shorter request is a prefix of the longer one.
  EXPECT_EQ(p_sha256(secret, seed, 33), Bytes(expected.begin(), expected.begin() + 33));
}

TEST(CryptoPrimitives, HashesAndConstantTimeCompare) {
  const auto h256 = sha256(text("abc"));
  const auto h1 = sha1(text("abc"));
  EXPECT_EQ(Bytes(h256.begin(), h256.end()),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(Bytes(h1.begin(), h1.end()), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  EXPECT_TRUE(equal_constant_time(text("abc"), text("abc")));
  EXPECT_FALSE(equal_constant_time(text("abc"), text("abd")));
  EXPECT_FALSE(equal_constant_time(text("abc"), text("ab")));
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(CryptoSymmetric, EachChunkRestartsFromTheIvAndTamperingIsDetected) {
  for (const std::size_t key_size : {16u, 32u}) {
    SCOPED_TRACE(key_size);
    const auto sk = random_bytes(32);
    const auto ek = random_bytes(key_size);
    const auto iv = random_bytes(16);
    SymmetricCipher a(sk, ek, iv);
    SymmetricCipher b(sk, ek, iv);
    const auto plain = random_bytes(64);
    auto c1 = plain;
    auto c2 = plain;
    ASSERT_TRUE(a.encrypt(c1.data(), c1.size()));
    ASSERT_TRUE(a.encrypt(c2.data(), c2.size()));
    EXPECT_NE(c1, plain);
    EXPECT_EQ(c1, c2) << "the second chunk must not continue the first one's CBC chain";
    ASSERT_TRUE(b.decrypt(c1.data(), c1.size()));
    EXPECT_EQ(c1, plain);
    EXPECT_FALSE(a.encrypt(c2.data(), 15)) << "not a whole number of blocks";

    std::uint8_t mac[32];
    a.sign(plain, mac);
    EXPECT_TRUE(b.verify(plain, mac));
    auto changed = plain;
    changed[10] ^= 1;
    EXPECT_FALSE(b.verify(changed, mac));
    mac[31] ^= 0x80;
    EXPECT_FALSE(b.verify(plain, mac));
  }
}

TEST(CryptoSymmetric, MacMatchesThePublishedVectorsCallAfterCall) {
  // RFC 4231 test case 2, and the empty key over empty data. Signing twice
  // with one cipher shows that no state of a MAC carries into the next.
  const struct {
    Bytes key;
    Bytes data;
    Bytes mac;
  } cases[] = {
      {text("Jefe"), text("what do ya want for nothing?"),
       hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
      {{}, {}, hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad")},
  };
  for (const auto& c : cases) {
    SymmetricCipher cipher(c.key, {}, {});
    for (int round = 0; round < 2; ++round) {
      std::uint8_t mac[32];
      cipher.sign(c.data, mac);
      EXPECT_EQ(Bytes(mac, mac + 32), c.mac) << "round " << round;
    }
    EXPECT_TRUE(cipher.verify(c.data, c.mac.data()));
  }
}

TEST(CryptoRsa, SignaturesAndBlocksPerPolicy) {
  const auto key = test_key(2048);
  const auto other = test_key(2048, 1);
  const auto cert = self_signed(*key);
  const auto data = text("the data to sign");
  for (const auto p : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep,
                       SecurityPolicy::Aes256Sha256RsaPss}) {
    const auto& info = *policy_info(p);
    SCOPED_TRACE(info.short_name);
    if (on_wine() && info.signature == SignatureScheme::RsaPssSha256) {
      std::printf("[  SKIPPED ] %.*s: %s\n", static_cast<int>(info.short_name.size()),
                  info.short_name.data(), kWinePssTaintsKeys);
      continue;
    }
    const auto sig = sign(*key, info.signature, data);
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(verify(*cert, info.signature, data, sig));
    auto bad = sig;
    bad[100] ^= 1;
    EXPECT_FALSE(verify(*cert, info.signature, data, bad));
    EXPECT_FALSE(verify(*cert, info.signature, text("other data"), sig));
    EXPECT_FALSE(verify(*self_signed(*other), info.signature, data, sig));
    const auto wrong_scheme = info.signature == SignatureScheme::RsaPssSha256
                                  ? SignatureScheme::RsaPkcs1Sha256
                                  : SignatureScheme::RsaPssSha256;
    if (!on_wine()) {
      EXPECT_FALSE(verify(*cert, wrong_scheme, data, sig));
    }

    const std::size_t max = max_plain_block(2048, info.encryption);
    EXPECT_EQ(max, info.encryption == EncryptionScheme::RsaOaepSha1 ? 214u : 190u);
    if (on_wine()) {
      std::printf("[  SKIPPED ] RSA-OAEP blocks: %s\n", kWineHasNoOaep);
      continue;
    }
    const auto plain = random_bytes(max);
    Bytes block(256);
    ASSERT_TRUE(encrypt_block(*cert, info.encryption, plain, block.data()));
    Bytes out(256);
    const auto n = decrypt_block(*key, info.encryption, block, out.data());
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), plain);
    EXPECT_FALSE(encrypt_block(*cert, info.encryption, random_bytes(max + 1), block.data()));
    EXPECT_FALSE(decrypt_block(*other, info.encryption, block, out.data()));
    block[5] ^= 1;
    EXPECT_FALSE(decrypt_block(*key, info.encryption, block, out.data()));
    EXPECT_FALSE(decrypt_block(*key, info.encryption, ByteView(block).first(255), out.data()));
  }
}

TEST(CryptoKeys, PemRoundTripAndMatching) {
  const auto key = test_key(2048);
  auto pem = private_key_pem(*key);
  const std::string head(pem.begin(), pem.begin() + 27);
  EXPECT_EQ(head, "-----BEGIN PRIVATE KEY-----");  // PKCS#8, unencrypted
  const auto loaded = load_private_key(pem);
  ASSERT_TRUE(loaded) << loaded.error();
  const auto cert = self_signed(*key);
  EXPECT_TRUE(key_matches(*cert, **loaded));
  EXPECT_FALSE(key_matches(*cert, *test_key(2048, 1)));
  EXPECT_EQ((*loaded)->bits(), 2048u);
  EXPECT_FALSE(
      load_private_key(text("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")));
  EXPECT_FALSE(load_private_key(cert->der()));
}

TEST(CryptoCertificates, CreatedFieldsParseBack) {
  const auto key = test_key(2048);
  auto r = app_request("urn:host:app", "the app");
  r.domain_component = "host1";
  r.ip_addresses = {"192.168.1.7", "::1"};
  const auto c = make_cert(r, *key);
  EXPECT_EQ(c->uri, "urn:host:app");
  EXPECT_EQ(c->dns_names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(c->ip_addresses, (std::vector<std::string>{"192.168.1.7", "0:0:0:0:0:0:0:1"}));
  EXPECT_NE(c->subject.find("CN=the app"), std::string::npos);
  EXPECT_NE(c->subject.find("DC=host1"), std::string::npos);
  EXPECT_EQ(c->subject, c->issuer);
  EXPECT_TRUE(c->self_issued);
  EXPECT_FALSE(c->is_ca);
  EXPECT_EQ(c->key_bits, 2048u);
  EXPECT_EQ(c->signature_hash, Hash::Sha256);
  EXPECT_EQ(c->key_usage, r.key_usage);
  EXPECT_EQ(c->serial.size(), 16u);
  EXPECT_LT(c->serial[0], 0x80);
  EXPECT_EQ(c->thumbprint, sha1(c->der()));
  EXPECT_LE(c->not_before, Clock::now() - 23h);

  r.hash = Hash::Sha1;
  r.key_usage.reset();
  const auto sha1_cert = make_cert(r, *key);
  EXPECT_EQ(sha1_cert->signature_hash, Hash::Sha1);
  EXPECT_FALSE(sha1_cert->key_usage);
  EXPECT_TRUE(make_cert(ca_request("ca"), *key)->is_ca);
}

TEST(CryptoCertificates, ValidityFarBeyondTheClockRangeReadsAsTheLatestTime) {
  // Made once with `openssl req -x509 -days 2900000`: valid until the year 9966.
  const std::string pem = R"(-----BEGIN CERTIFICATE-----
MIICCDCCAXGgAwIBAgIUa/od8Ygph72X2lj0ijXptO99ss8wDQYJKoZIhvcNAQEL
BQAwFTETMBEGA1UEAwwKZmFyIGZ1dHVyZTAgFw0yNjEyMTUwNzUxMzJaGA85OTY2
MTEyMDA3NTEzMlowFTETMBEGA1UEAwwKZmFyIGZ1dHVyZTCBnzANBgkqhkiG9w0B
AQEFAAOBjQAwgYkCgYEAyQRWucGGeVtWF6kTy4pIJ/7d39azBWjsb94bTeTap4cX
EpuF8j8CjYcpV2rOLE/Z/RNFOnR4f2/V1+U7AH61kTxaUwWZytyGO6+hQDH0DmE2
E0unAN4kyBKzNV5V+8B/1GcV1AwMo7fKn3wqOAT0a7/FlR49peEhVm63pVsPSocC
AwEAAaNTMFEwHQYDVR0OBBYEFFJVr+j3VD/8svMnqai6kiNO087DMB8GA1UdIwQY
MBaAFFJVr+j3VD/8svMnqai6kiNO087DMA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZI
hvcNAQELBQADgYEATYcPsBq4gcR/mInQwxwbXL84d/hdNJS1FjKUBfYxNF60El1b
hh62sJVvopMr8WCdD1NZR08dbvxy1SQpUF9fsZeEgTG2CF/OfX3//CUKrOzNsFOz
EYeEK3/2tdei9STfxK22O93aF3lteMJzlpNRZX9Gy5WQ8zrppyRze3QGK38=
-----END CERTIFICATE-----
)";
  const auto c = load_certificate(text(pem));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->not_after, Clock::time_point::max());
  EXPECT_LT((*c)->not_before, Clock::now() + 24h * 365);
}

TEST(CryptoCertificates, ChainsParseLeafFirstAndGarbageIsRefused) {
  const auto a = self_signed(*test_key(2048), "urn:a");
  const auto b = self_signed(*test_key(2048, 1), "urn:b");
  auto both = a->der();
  both.insert(both.end(), b->der().begin(), b->der().end());
  const auto chain = parse_certificate_chain(both);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0]->uri, "urn:a");
  EXPECT_EQ((*chain)[1]->uri, "urn:b");

  auto trailing = a->der();
  trailing.push_back(0);
  EXPECT_FALSE(parse_certificate_chain(trailing));
  EXPECT_FALSE(parse_certificate_chain(text("garbage")));
  EXPECT_FALSE(parse_certificate_chain({}));
  EXPECT_FALSE(parse_certificate_chain(ByteView(a->der()).first(a->der().size() - 1)));
  EXPECT_TRUE(load_certificate(a->der()));
}

// A CA, an application certificate it issued, and the CA's CRLs.
struct CaFixture {
  PrivateKeyPtr ca_key = test_key(2048, 10);
  PrivateKeyPtr app_key = test_key(2048, 11);
  CertificatePtr ca = make_cert(ca_request("test ca"), *ca_key);
  CertificatePtr app = make_cert(app_request("urn:issued"), *app_key, ca.get(), ca_key.get());
  Bytes crl(std::vector<Bytes> revoked = {}) const {
    return *create_crl(*ca, *ca_key, revoked, Clock::now() - 1h, Clock::now() + 24h);
  }
};

TEST(CryptoChains, ValidationTable) {
  const CaFixture f;
  const auto now = Clock::now();
  const auto self = self_signed(*test_key(2048));
  auto expired_r = app_request("urn:old");
  expired_r.not_before = now - 48h;
  expired_r.not_after = now - 24h;
  const auto expired = make_cert(expired_r, *test_key(2048));
  auto future_r = app_request("urn:new");
  future_r.not_before = now + 24h;
  const auto future = make_cert(future_r, *test_key(2048));
  auto old_ca_r = ca_request("old ca");
  old_ca_r.not_before = now - 48h;
  old_ca_r.not_after = now - 1h;
  const auto old_ca = make_cert(old_ca_r, *f.ca_key);
  const auto under_old_ca =
      make_cert(app_request("urn:under-old"), *f.app_key, old_ca.get(), f.ca_key.get());
  const auto old_ca_crl = *create_crl(*old_ca, *f.ca_key, {}, now - 2h, now + 24h);
  auto not_ca_r = app_request("urn:not-ca");
  const auto not_ca = make_cert(not_ca_r, *f.ca_key);
  const auto under_not_ca =
      make_cert(app_request("urn:under-not-ca"), *f.app_key, not_ca.get(), f.ca_key.get());
  const auto not_ca_crl = *create_crl(*not_ca, *f.ca_key, {}, now - 1h, now + 24h);
  // A self-signed certificate whose signature no longer matches.
  auto broken_der = self->der();
  broken_der[broken_der.size() - 10] ^= 1;
  const auto broken = *load_certificate(broken_der);

  using P = ChainProblem;
  struct Case {
    const char* name;
    std::vector<CertificatePtr> chain, trusted, issuers;
    std::vector<Bytes> crls;
    ChainProblems expected;
  };
  const auto bits = [](std::initializer_list<P> ps) {
    ChainProblems r = 0;
    for (auto p : ps) r |= static_cast<ChainProblems>(p);
    return r;
  };
  const std::vector<Case> cases = {
      {"trusted self-signed", {self}, {self}, {}, {}, 0},
      {"untrusted self-signed", {self}, {}, {}, {}, bits({P::Untrusted})},
      {"expired", {expired}, {expired}, {}, {}, bits({P::TimeInvalid})},
      {"not yet valid", {future}, {future}, {}, {}, bits({P::TimeInvalid})},
      {"broken self-signature", {broken}, {broken}, {}, {}, bits({P::SignatureInvalid})},
      {"CA trusted", {f.app}, {f.ca}, {}, {f.crl()}, 0},
      {"CA sent in the chain, trusted", {f.app, f.ca}, {f.ca}, {}, {f.crl()}, 0},
      {"leaf trusted, CA only an issuer", {f.app}, {f.app}, {f.ca}, {f.crl()}, 0},
      {"CA in issuers only", {f.app}, {}, {f.ca}, {f.crl()}, bits({P::Untrusted})},
      {"CA missing", {f.app}, {}, {}, {}, bits({P::ChainIncomplete})},
      {"CA missing, leaf trusted", {f.app}, {f.app}, {}, {}, 0},
      {"revoked", {f.app}, {f.ca}, {}, {f.crl({f.app->serial})}, bits({P::Revoked})},
      {"CA without CRL", {f.app}, {f.ca}, {}, {}, bits({P::RevocationUnknown})},
      {"expired CA", {under_old_ca}, {old_ca}, {}, {old_ca_crl}, bits({P::IssuerTimeInvalid})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_chain(c.chain, c.trusted, c.issuers, c.crls, now), c.expected) << c.name;
  }
  // An issuer that is no CA cannot sign its CRL either: revocation is
  // unknown as well.
  EXPECT_TRUE(
      has(verify_chain({under_not_ca}, {not_ca}, {}, {not_ca_crl}, now), P::IssuerUseNotAllowed));
}

TEST(CryptoPolicies, TableOfTheOfferedPolicies) {
  EXPECT_EQ(policy_info(SecurityPolicy::None), nullptr);
  EXPECT_EQ(policy_by_uri("http://opcfoundation.org/UA/SecurityPolicy#None"), nullptr);
  EXPECT_EQ(policy_by_uri("http://opcfoundation.org/UA/SecurityPolicy#Basic256"), nullptr);
  EXPECT_EQ(policy_by_uri("http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15"), nullptr);
  for (const auto p : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep,
                       SecurityPolicy::Aes256Sha256RsaPss}) {
    const auto* info = policy_info(p);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(policy_by_uri(info->uri), info);
    EXPECT_EQ(info->uri, security_policy_uri(p));
    EXPECT_EQ(info->short_name, security_policy_name(p));
  }
  EXPECT_EQ(policy_info(SecurityPolicy::Aes128Sha256RsaOaep)->encrypting_key_size, 16u);
  EXPECT_EQ(policy_info(SecurityPolicy::Aes256Sha256RsaPss)->encryption,
            EncryptionScheme::RsaOaepSha256);
}

}  // namespace
}  // namespace opcua::crypto
