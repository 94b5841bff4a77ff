// The server's own certificate and key at build time.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "../server/secure_client.h"
#include "crypto/pki_store.h"

// After asio, which wants winsock2.h before windows.h.
#ifdef _WIN32
#include <windows.h>
// The security APIs need the types of windows.h first.
#include <aclapi.h>
#endif

namespace opcua {
namespace {

using namespace opcua::testing;
namespace fs = std::filesystem;
using P = SecurityPolicy;
using M = MessageSecurityMode;

// Shared by every call to own(), and checked against the made certificate's common name,
// application URI and IP address.
const crypto::OwnIdentity kIdentity{"test server", "urn:test:server", "127.0.0.1"};

// Opens a store rooted at dir and asks it for the own certificate and key at the two paths, which
// are relative to that root. On any failure, problem receives the reason and nullopt is returned.
// Every caller here keeps create at its default of true.
std::optional<crypto::OwnCertificate> own(const fs::path& dir, std::string& problem,
                                          bool create = true) {
  auto store = crypto::PkiStore::open(dir, 100);
  if (!store) {
    problem = store.error();
    return std::nullopt;
  }
  return (*store)->own_certificate("own/cert.der", "private/private.pem", create, kIdentity,
                                   problem);
}

#ifdef _WIN32
// The private folder's DACL, and the key file's (inherited from it): the
// process's user, LocalSystem and Administrators alone, nothing from above.
void expect_private_acl(const fs::path& path) {
  SCOPED_TRACE(path.string());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // An ASSERT in a void helper only returns from the helper. The calling test goes on and still
  // reports the failure.
  ASSERT_EQ(GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The descriptor is allocated by the call and dacl points into it. It is released with LocalFree
  // on every return from here, including returns from a failed ASSERT.
  std::unique_ptr<void, decltype(&LocalFree)> free_sd(sd, &LocalFree);
  ASSERT_NE(dacl, nullptr) << "a null DACL lets everyone in";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  // Only the folder must block inheritance from above. The key file is expected to inherit its
  // entries from the folder, so its protected bit is not checked.
  if (fs::is_directory(path)) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
  }

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // TOKEN_USER points to a SID stored later in the same buffer. If the buffer is too small, the
  // call fails and so does the ASSERT.
  BYTE user_buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &size));
  CloseHandle(token);
  // The SID lives inside user_buffer, so it stays valid only as long as that buffer does, which is
  // to the end of the function.
  const PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD n = sizeof system;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &n));
  n = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &n));

  bool user_seen = false;
  // Every entry must be an allow entry for the user, LocalSystem or Administrators. Any other
  // entry type fails the ASSERT, and the user must appear at least once.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    user_seen = user_seen || EqualSid(sid, user);
    EXPECT_TRUE(EqualSid(sid, user) || EqualSid(sid, system) || EqualSid(sid, admins))
        << "entry " << i << " grants someone else";
  }
  EXPECT_TRUE(user_seen);
}
#endif

// The Basic256Sha256 endpoint needs the own certificate. with_none adds an anonymous endpoint
// without security, and the tests show this lets the build succeed even when no usable certificate
// can be loaded.
Result<std::pair<Server, ServerHandle>> build(const fs::path& dir, bool with_none) {
  ServerBuilder b;
  b.application_uri("urn:test:server").host("127.0.0.1").pki_dir(dir);
  if (with_none) b.add_endpoint("none", Endpoint{"/", P::None, M::None, 0, {kAnonymousTokenId}});
  b.add_endpoint("se", Endpoint{"/", P::Basic256Sha256, M::SignAndEncrypt, 1, {kAnonymousTokenId}});
  return std::move(b).build();
}

TEST(OwnCertificate, MadeOnceWithTheApplicationsNamesAndKeptAfterwards) {
  TempDir dir;
  std::string problem;
  const auto first = own(dir.path, problem);
  ASSERT_TRUE(first) << problem;
  // The first call creates the whole store tree, not only the two folders it writes its files
  // into.
  for (const char* folder : {"trusted/certs", "trusted/crl", "issuers/certs", "issuers/crl",
                             "rejected/certs", "own", "private"}) {
    EXPECT_TRUE(fs::is_directory(dir.path / folder)) << folder;
  }
  const auto& c = *first->certificate;
  EXPECT_EQ(c.uri, "urn:test:server");
  EXPECT_EQ(c.ip_addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_NE(c.subject.find("CN=test server"), std::string::npos);
  EXPECT_NE(c.subject.find("DC=127.0.0.1"), std::string::npos);
  EXPECT_EQ(c.key_bits, 2048u);
  EXPECT_EQ(c.signature_hash, crypto::Hash::Sha256);
  EXPECT_FALSE(c.is_ca);
  EXPECT_EQ(c.serial.size(), 16u);
  // The validity must be longer than ten years of 24-hour days.
  EXPECT_GT(c.not_after - c.not_before, std::chrono::hours(24 * 3650));
  // The stack's own validator accepts it once trusted.
  EXPECT_EQ(crypto::verify_chain({first->certificate}, {first->certificate}, {}, {},
                                 crypto::Clock::now()),
            0u);

  // A second call on the same folder loads the existing pair instead of making a new one, so the
  // thumbprint stays the same.
  const auto second = own(dir.path, problem);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->certificate->thumbprint, c.thumbprint);
}

TEST(OwnCertificate, PrivateKeyIsClosedToOtherUsers) {
#ifdef _WIN32
  // Wine keeps file security as Unix modes and makes up a DACL from them
  // when asked, so what it reads back says nothing about what was set.
  if (crypto::testing::on_wine()) {
    GTEST_SKIP() << "Wine 8 reads a folder's DACL back unprotected, made up from Unix modes";
  }
#endif
  TempDir dir;
  std::string problem;
  // Creating the pair is what sets the permissions checked below. No separate step is involved.
  ASSERT_TRUE(own(dir.path, problem)) << problem;
#ifndef _WIN32
  // POSIX modes; Windows has only a read-only attribute behind them.
  EXPECT_EQ(fs::status(dir.path / "private/private.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The folder must be owner-only read, write and search. The key must be owner-only read and
  // write, and the masking with perms::all ignores any special bits.
  EXPECT_EQ(fs::status(dir.path / "private").permissions() & fs::perms::all, fs::perms::owner_all);
#else
  expect_private_acl(dir.path / "private");
  expect_private_acl(dir.path / "private/private.pem");
#endif
}

TEST(OwnCertificate, MissingAndUnusableFiles) {
  // Key only: the key is certified.
  {
    TempDir dir;
    std::string problem;
    const auto made = own(dir.path, problem);
    ASSERT_TRUE(made);
    // With only the key left, the next call certifies that key. The result is a new certificate
    // with a new thumbprint whose public key still matches the old private key.
    fs::remove(dir.path / "own/cert.der");
    const auto again = own(dir.path, problem);
    ASSERT_TRUE(again) << problem;
    EXPECT_NE(again->certificate->thumbprint, made->certificate->thumbprint);
    EXPECT_TRUE(crypto::key_matches(*again->certificate, *made->key));
  }
  // Certificate only, a pair that does not match, an encrypted-looking key:
  // unusable, never replaced.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> spoilers = {
      {"certificate only", [](const fs::path& d) { fs::remove(d / "private/private.pem"); }},
      {"key of another certificate",
       [](const fs::path& d) {
         // A separately made key written as PEM over the real one, so the stored certificate and
         // key no longer belong together.
         auto pem = crypto::private_key_pem(*crypto::testing::test_key(2048, 3));
         std::ofstream(d / "private/private.pem", std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(pem.data()),
                    static_cast<std::streamsize>(pem.size()));
       }},
      {"key unreadable",
       [](const fs::path& d) {
         // Text that cannot be parsed as a key.
         std::ofstream(d / "private/private.pem", std::ios::trunc) << "not a key";
       }},
  };
  for (const auto& [name, spoil] : spoilers) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string problem;
    ASSERT_TRUE(own(dir.path, problem));
    spoil(dir.path);
    // The write time is saved so the test can show that a failing call leaves the certificate file
    // untouched rather than replacing it.
    const auto before = fs::last_write_time(dir.path / "own/cert.der");
    EXPECT_FALSE(own(dir.path, problem));
    // A failure always comes with a reason in problem.
    EXPECT_FALSE(problem.empty());
    EXPECT_EQ(fs::last_write_time(dir.path / "own/cert.der"), before);
    // A server with an anonymous None endpoint still builds; one with
    // secured endpoints only does not.
    EXPECT_TRUE(build(dir.path, true));
    // Without the unsecured endpoint, the same spoiled store makes the build fail.
    EXPECT_FALSE(build(dir.path, false));
  }
}

TEST(OwnCertificate, StoreThatCannotBeSetUpOrWritten) {
  TempDir dir;
  // The PKI path is a file.
  std::ofstream(dir.path / "file") << "x";
  // A regular file stands where the store folder should be. The build fails, and its error message
  // names the certificate store.
  const auto occupied = build(dir.path / "file", true);
  ASSERT_FALSE(occupied);
  EXPECT_NE(occupied.error().find("certificate store"), std::string::npos) << occupied.error();

  // A directory stands where the certificate should be written.
  const auto pki = dir.path / "pki";
  // A directory at the certificate's own path stops the certificate from being written. A build
  // that needs security fails, but with the unsecured endpoint the server still builds and can
  // run.
  fs::create_directories(pki / "own/cert.der");
  EXPECT_FALSE(build(pki, false));
  auto built = build(pki, true);
  ASSERT_TRUE(built) << built.error();

  // That server refuses a secured channel (the client's request is
  // encrypted with RSA-OAEP, which Wine lacks).
  if (crypto::testing::on_wine()) GTEST_SKIP() << crypto::testing::kWineHasNoOaep;
  // Binding to port 0 lets the system choose a free port. The port is read back before the
  // listener is moved into the server thread.
  auto listener = TcpListener::bind("127.0.0.1", 0);
  const auto port = listener->port();
  auto [server, handle] = std::move(*built);
  // The server runs on its own thread so that this thread can act as the client. The listener is
  // moved into the lambda, and the server is captured by reference.
  auto run = std::async(std::launch::async, [&server, l = std::move(*listener)]() mutable {
    return server.run(std::move(l));
  });
  {
    const auto id = ClientIdentity::make();
    // The client asks for the secured policy that this server has no certificate to back.
    SecureClient c(port, P::Basic256Sha256, M::SignAndEncrypt, id, id.certificate);
    auto r = c.open(SecurityTokenRequestType::Issue);
    // open yields either a numeric status or another result. The test requires the numeric status
    // and expects the policy to be refused.
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(r));
    EXPECT_EQ(std::get<std::uint32_t>(r), tcp::code::BadSecurityPolicyRejected);
  }
  // Cancelling makes run return. get then waits for the thread and rethrows anything the server
  // threw.
  handle.cancel();
  run.get();
}

TEST(OwnCertificate, TwoServersStartingOnOneEmptyStoreEndWithOnePair) {
  TempDir dir;
  std::optional<crypto::OwnCertificate> a, b;
  std::string pa, pb;
  // Both threads race on an empty store. Each must end up with the one pair that was published,
  // not overwrite the other's pair or keep a private pair of its own.
  std::thread t1([&] { a = own(dir.path, pa); });
  std::thread t2([&] { b = own(dir.path, pb); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << pa;
  ASSERT_TRUE(b) << pb;
  EXPECT_EQ(a->certificate->thumbprint, b->certificate->thumbprint);
  // The key that b received matches the certificate that a received, so both hold the same
  // published pair.
  EXPECT_TRUE(crypto::key_matches(*a->certificate, *b->key));
  // No temporary file is left behind.
  for (const char* folder : {"own", "private"}) {
    // Exactly one file in each folder means that the losing thread's temporary file was cleaned
    // up.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / folder), fs::directory_iterator()), 1)
        << folder;
  }
}

}  // namespace
}  // namespace opcua
