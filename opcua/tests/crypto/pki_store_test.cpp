// The certificate store's cache of client chains and their validation
// outcomes: a reused outcome must follow every change of the store and of
// the time.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "../server/secure_client.h"
#include "crypto/pki_store.h"

namespace opcua::crypto {
namespace {

using namespace std::chrono_literals;
using opcua::testing::TempDir;
using testing::app_request;
using testing::ca_request;
using testing::make_cert;
using testing::test_key;

// Truncates any existing file, so rewriting a CRL at the same path tests that the store notices a
// changed file, not only a new one.
void write_file(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Looks at the folders at every check unless told otherwise.
struct Store {
  // The interval is set before any check runs. At 0ms, every check looks at the folders again.
  explicit Store(std::chrono::milliseconds recheck = 0ms) { store->set_recheck_interval(recheck); }
  TempDir dir;
  // Declared after dir so that the folder exists when the store opens on it. The open result is
  // dereferenced without checking it.
  std::shared_ptr<PkiStore> store = *PkiStore::open(dir.path, 100);
  const PolicyInfo& policy = *policy_info(SecurityPolicy::Basic256Sha256);

  // Parses the leaf's DER through the store, which uses its chain cache, and then validates the
  // chain for Basic256Sha256 at the given time. A parse failure is reported as
  // BadCertificateInvalid.
  StatusCode check(const CertificatePtr& leaf, Clock::time_point now = Clock::now()) {
    auto chain = store->parse_chain(leaf->der());
    if (!chain) return status::BadCertificateInvalid;
    return StatusCode(store->check_client(*chain, policy, false, now));
  }
};

TEST(PkiStoreCache, ChainsAreParsedOnceAndTheCacheIsBounded) {
  Store s;
  const auto key = test_key(2048, 60);
  const auto first = make_cert(app_request("urn:test:0"), *key);
  const auto a = s.store->parse_chain(first->der());
  ASSERT_TRUE(a);
  // The same DER gives back the very same parsed object (equal pointers), which shows it came from
  // the cache.
  EXPECT_EQ(s.store->parse_chain(first->der())->front(), a->front()) << "taken from the cache";
  EXPECT_FALSE(s.store->parse_chain(std::vector<std::uint8_t>{0x30, 0x03, 1, 2}));
  // After first, kCachedChains more distinct chains are parsed. Since none of these touches first
  // again, it becomes the least recently used entry.
  for (std::size_t i = 1; i <= PkiStore::kCachedChains; ++i) {
    ASSERT_TRUE(
        s.store->parse_chain(make_cert(app_request(fmt::format("urn:test:{}", i)), *key)->der()));
  }
  const auto again = s.store->parse_chain(first->der());
  ASSERT_TRUE(again);
  EXPECT_NE(again->front(), a->front()) << "the least recently used chain left the cache";
  // The evicted chain is parsed again: the bytes are the same but the object is new.
  EXPECT_EQ(again->front()->der(), first->der());
}

// Each step changes the store (or not) and checks the same client again: a
// stale outcome taken from the cache would show as the previous status.
TEST(PkiStoreCache, AReusedOutcomeFollowsTheStore) {
  Store s;
  const auto ca_key = test_key(2048, 61);
  const auto ca = make_cert(ca_request("cache ca"), *ca_key);
  const auto app =
      make_cert(app_request("urn:test:issued"), *test_key(2048, 62), ca.get(), ca_key.get());
  const auto self = make_cert(app_request("urn:test:self"), *test_key(2048, 63));
  // Makes a CRL signed by the CA key, valid from an hour ago to a day ahead, that lists the given
  // serial numbers.
  const auto crl = [&](std::vector<Bytes> revoked) {
    return *create_crl(*ca, *ca_key, revoked, Clock::now() - 1h, Clock::now() + 24h);
  };
  const auto trusted = s.dir.path / "trusted";
  struct Step {
    const char* name;
    std::function<void()> change;
    // A reference to app or self, both of which outlive the steps array.
    const CertificatePtr& client;
    StatusCode expected;
  };
  // The steps run in order, and each depends on the store state left by the steps before it.
  const Step steps[] = {
      {"nothing trusted", [] {}, app, status::BadCertificateChainIncomplete},
      {"CA trusted, with its CRL",
       [&] {
         write_file(trusted / "certs/ca.der", ca->der());
         write_file(trusted / "crl/ca.crl", crl({}));
       },
       app, status::Good},
      {"again", [] {}, app, status::Good},
      {"CRL copied over the old one, listing the client",
       [&] { write_file(trusted / "crl/ca.crl", crl({app->serial})); }, app,
       status::BadCertificateRevoked},
      {"CRL without the client again", [&] { write_file(trusted / "crl/ca.crl", crl({})); }, app,
       status::Good},
      {"CA taken out of the trust list",
       [&] {
         // Moving the CA to the issuers folder keeps it available for building the chain but no
         // longer trusted. That is why the status is Untrusted and not ChainIncomplete.
         std::filesystem::rename(trusted / "certs/ca.der", s.dir.path / "issuers/certs/ca.der");
       },
       app, status::BadCertificateUntrusted},
      {"self-signed, trusted", [&] { write_file(trusted / "certs/self.der", self->der()); }, self,
       status::Good},
      {"self-signed, again", [] {}, self, status::Good},
      {"self-signed, removed", [&] { std::filesystem::remove(trusted / "certs/self.der"); }, self,
       status::BadCertificateUntrusted},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(s.check(step.client), step.expected);
  }
}

// Between two looks at the folders only a chain that passed is taken as
// unchanged: one that was refused is checked against them at once.
TEST(PkiStoreCache, OnlyAPassedChainWaitsForTheNextLookAtTheFolders) {
  // With a one-hour interval, the folders are looked at again within the test only when a refused
  // chain forces it.
  Store s(1h);
  const auto a = make_cert(app_request("urn:test:a"), *test_key(2048, 67));
  const auto b = make_cert(app_request("urn:test:b"), *test_key(2048, 68));
  const auto trusted = s.dir.path / "trusted/certs";
  write_file(trusted / "a.der", a->der());
  EXPECT_EQ(s.check(a), status::Good);
  EXPECT_EQ(s.check(b), status::BadCertificateUntrusted);
  std::filesystem::remove(trusted / "a.der");
  write_file(trusted / "b.der", b->der());
  // b was refused before, so checking it now looks at the folders at once and finds b trusted.
  EXPECT_EQ(s.check(b), status::Good) << "a refused chain is checked against the folders";
  // a had passed, but the look made for b refreshed the folders for every chain, so a's earlier
  // pass is not reused.
  EXPECT_EQ(s.check(a), status::BadCertificateUntrusted) << "and that look counts for every chain";
  write_file(trusted / "a.der", a->der());
  std::filesystem::remove(trusted / "b.der");
  // b has passed, so within the hour its pass is reused even though its file is gone.
  EXPECT_EQ(s.check(b), status::Good) << "within the interval";
  s.store->set_recheck_interval(0ms);
  // With the interval at zero, the next checks see the folders as they are now.
  EXPECT_EQ(s.check(b), status::BadCertificateUntrusted);
  EXPECT_EQ(s.check(a), status::Good);
}

// The outcome found now is not the one of an hour later when a certificate
// of the chain or of the store, or a CRL, runs out meanwhile.
TEST(PkiStoreCache, AReusedOutcomeHoldsOnlyWithinEveryValidityPeriod) {
  const auto now = Clock::now();
  const auto ca_key = test_key(2048, 64);
  auto short_ca_r = ca_request("short ca");
  short_ca_r.not_after = now + 1h;
  const auto long_ca = make_cert(ca_request("long ca"), *ca_key);
  const auto short_ca = make_cert(short_ca_r, *ca_key);
  auto short_app_r = app_request("urn:test:short");
  short_app_r.not_after = now + 1h;
  const auto short_self = make_cert(short_app_r, *test_key(2048, 65));
  // Issues a client certificate under the given CA using the shared CA key. short_ca and long_ca
  // therefore differ only in how long they are valid.
  const auto under = [&](const CertificatePtr& ca) {
    return make_cert(app_request("urn:test:issued"), *test_key(2048, 66), ca.get(), ca_key.get());
  };
  struct Case {
    const char* name;
    CertificatePtr trusted;
    CertificatePtr client;
    Clock::time_point crl_next_update;
    StatusCode later;
  };
  // In each row exactly one thing expires an hour from now. At +30min the outcome must still be
  // Good, and at +2h it must change to the row's later status.
  const Case cases[] = {
      {"client certificate expires", short_self, short_self, now + 24h,
       status::BadCertificateTimeInvalid},
      {"trusted CA expires", short_ca, under(short_ca), now + 24h,
       status::BadCertificateIssuerTimeInvalid},
      {"CRL runs out", long_ca, under(long_ca), now + 1h, status::BadCertificateRevocationUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    write_file(s.dir.path / "trusted/certs/anchor.der", c.trusted->der());
    // Only a CA anchor gets a CRL. The self-signed client is its own anchor and needs no CRL.
    if (c.trusted->is_ca) {
      write_file(s.dir.path / "trusted/crl/ca.crl",
                 *create_crl(*c.trusted, *ca_key, {}, now - 1h, c.crl_next_update));
    }
    EXPECT_EQ(s.check(c.client, now), status::Good);
    EXPECT_EQ(s.check(c.client, now + 30min), status::Good);
    EXPECT_EQ(s.check(c.client, now + 2h), c.later);
    // Checking again at now after the +2h check shows that a reused outcome is tied to the time
    // being asked about, not to the latest time seen.
    EXPECT_EQ(s.check(c.client, now), status::Good) << "and valid again when the clock goes back";
  }
}

}  // namespace
}  // namespace opcua::crypto
