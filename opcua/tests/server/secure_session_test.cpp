// Secured channels and sessions against a live server: the policies and
// modes, the client certificate checks, token renewal and user-name logins.

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "../log_capture.h"
#include "encoding/diagnostics_types.h"
#include "opcua/log.h"
#include "opcua/ns0_ids.h"
#include "secure_client.h"

namespace opcua {
namespace {

using namespace opcua::testing;
using crypto::testing::app_request;
using crypto::testing::ca_request;
using crypto::testing::make_cert;
using crypto::testing::test_key;
using P = SecurityPolicy;
using M = MessageSecurityMode;
using namespace std::chrono_literals;

// A security policy paired with a message security mode.
struct Profile {
  P policy;
  M mode;
};
// One profile for each secured endpoint of SecureServer.
const Profile kSecured[] = {{P::Basic256Sha256, M::Sign},
                            {P::Basic256Sha256, M::SignAndEncrypt},
                            {P::Aes128Sha256RsaOaep, M::SignAndEncrypt},
                            {P::Aes256Sha256RsaPss, M::SignAndEncrypt}};

// 0 when the Issue gets a response, otherwise the ERR status; 0 is also Good's code.
std::uint32_t open_status(SecureClient& c) {
  auto r = c.open(SecurityTokenRequestType::Issue);
  if (auto* s = std::get_if<std::uint32_t>(&r)) return *s;
  return 0;
}

TEST(SecureSessions, EveryProfileServesAnonymousAndUserNameSessions) {
  // One server for all profiles; each profile opens two channels of its own.
  SecureServer server({.trust_clients = true});
  for (const auto& p : kSecured) {
    SCOPED_TRACE(::testing::Message()
                 << security_policy_name(p.policy) << " " << static_cast<int>(p.mode));
    auto c = server.client(p.policy, p.mode);
    ASSERT_EQ(open_status(c), 0u);
    ASSERT_EQ(c.create_session(), status::Good);
    ASSERT_EQ(c.activate(), status::Good);
    // Activation without a token gives the anonymous id.
    EXPECT_EQ(c.who(), "ANONYMOUS");

    auto u = server.client(p.policy, p.mode);
    ASSERT_EQ(open_status(u), 0u);
    ASSERT_EQ(u.create_session(), status::Good);
    // secret-2 belongs to the second alice, so this session belongs to user2.
    ASSERT_EQ(u.activate(u.user_token("alice", "secret-2")), status::Good);
    EXPECT_EQ(u.who(), "user2");
  }
}

// The logins of the authenticator, over a None and a SignAndEncrypt channel.
TEST(SecureSessions, UserNameLoginTable) {
  // A null token means an anonymous activation; user is what who() must return on success.
  struct Case {
    const char* name;
    SecureOptions options;
    std::function<ExtensionObject(SecureClient&)> token;
    StatusCode expected;
    const char* user = "";
  };
  const SecureOptions plain{};
  const SecureOptions no_anonymous{.anonymous = false};
  // Replaces both alice entries with one user whose name and password are empty.
  const SecureOptions empty_account{.users = {{"", ""}}};
  // A correctly encrypted password sent under the anonymous policy id.
  auto wrong_policy = [](SecureClient& c) {
    auto t = c.user_token("alice", "secret-1");
    auto token = *t.get<UserNameIdentityToken>();
    token.policy_id = String("anonymous");
    return make_extension_object(token);
  };
  // Differs from a correct token only by one character appended to the algorithm URI.
  auto wrong_algorithm = [](SecureClient& c) {
    auto token = *c.user_token("alice", "secret-1").get<UserNameIdentityToken>();
    token.encryption_algorithm = String("http://opcfoundation.org/UA/security/rsa-oaep-sha2-256x");
    return make_extension_object(token);
  };
  // The password in plain bytes, with no algorithm named.
  auto in_clear = [](SecureClient&) {
    return make_extension_object(UserNameIdentityToken{
        String("username"), String("alice"), ByteString(std::string_view("secret-1")), String()});
  };
  // Fourteen cases, each run over None and over Aes256Sha256RsaPss SignAndEncrypt, each with a
  // fresh server.
  const std::vector<Case> cases = {
      {"anonymous", plain, nullptr, status::Good, "ANONYMOUS"},
      {"anonymous refused", no_anonymous, nullptr, status::BadIdentityTokenRejected},
      {"user1", plain, [](SecureClient& c) { return c.user_token("alice", "secret-1"); },
       status::Good, "user1"},
      {"user2 sharing user1's name", no_anonymous,
       [](SecureClient& c) { return c.user_token("alice", "secret-2"); }, status::Good, "user2"},
      {"wrong password", plain, [](SecureClient& c) { return c.user_token("alice", "secret-3"); },
       status::BadUserAccessDenied},
      {"unknown user", plain, [](SecureClient& c) { return c.user_token("bob", "secret-1"); },
       status::BadUserAccessDenied},
      {"empty name and password configured", empty_account,
       [](SecureClient& c) { return c.user_token("", ""); }, status::Good, "user1"},
      {"wrong policy id", plain, wrong_policy, status::BadIdentityTokenInvalid},
      {"wrong encryption algorithm", plain, wrong_algorithm, status::BadIdentityTokenInvalid},
      {"password not encrypted", plain, in_clear, status::BadIdentityTokenInvalid},
      // Zero bytes after the nonce, as some clients fill the RSA blocks.
      {"user1, padded secret", plain,
       [](SecureClient& c) { return c.user_token("alice", "secret-1", 0, 150); }, status::Good,
       "user1"},
      {"wrong password, padded secret", plain,
       [](SecureClient& c) { return c.user_token("alice", "secret-3", 0, 150); },
       status::BadUserAccessDenied},
      {"a lying length field", plain,
       [](SecureClient& c) { return c.user_token("alice", "secret-1", 1); },
       status::BadIdentityTokenInvalid},
      // Only the legacy secret layout is read.
      {"right password in the EncryptedSecret layout", plain,
       [](SecureClient& c) { return c.encrypted_secret_token("alice", "secret-1"); },
       status::BadIdentityTokenInvalid},
  };
  for (const auto profile :
       {Profile{P::None, M::None}, Profile{P::Aes256Sha256RsaPss, M::SignAndEncrypt}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << security_policy_name(profile.policy) << ": " << c.name);
      // A new server per case lets the options differ and carries no nonce or session over; trust
      // is on, so the self-signed client certificate passes.
      auto options = c.options;
      options.trust_clients = true;
      SecureServer server(options);
      auto client = server.client(profile.policy, profile.mode);
      ASSERT_EQ(open_status(client), 0u);
      ASSERT_EQ(client.create_session(), status::Good);
      // Saved before the activation so it can be restored for the replay check.
      const auto nonce = client.server_nonce;
      EXPECT_EQ(client.activate(c.token ? c.token(client) : ExtensionObject{}), c.expected);
      if (c.expected == status::Good) {
        // who() reads the id through WhoAmI, which shows the account the session got.
        EXPECT_EQ(client.who(), c.user);
      } else if (c.token || profile.policy != P::None) {
        // A failed activation that carried a password or a signature used
        // up the nonce: the right password under it no longer logs in.
        client.server_nonce = nonce;
        EXPECT_NE(client.activate(client.user_token("alice", "secret-1")), status::Good);
      }
    }
  }
}

TEST(SecureSessions, ANonceIsUsedOnceEvenWhenTheLoginFails) {
  SecureServer server({.trust_clients = true});
  auto c = server.client(P::Basic256Sha256, M::SignAndEncrypt);
  ASSERT_EQ(open_status(c), 0u);
  ASSERT_EQ(c.create_session(), status::Good);
  // Built under the CreateSession nonce, before any activation uses that nonce.
  const auto captured = c.user_token("alice", "secret-1");
  const auto nonce = c.server_nonce;
  // The wrong password uses up that nonce.
  EXPECT_EQ(c.activate(c.user_token("alice", "wrong")), status::BadUserAccessDenied);
  // The token captured under the consumed nonce is worth nothing now, and
  // neither is a signature over that nonce.
  c.server_nonce = nonce;
  EXPECT_NE(c.activate(captured), status::Good);

  // A replayed token after a successful activation is stale as well.
  ASSERT_EQ(c.create_session(), status::Good);
  const auto first = c.user_token("alice", "secret-1");
  const auto first_nonce = c.server_nonce;
  ASSERT_EQ(c.activate(first), status::Good);
  ActivateSessionRequest again;
  // The signature is over the current nonce and valid; only the token, encrypted under
  // first_nonce, is stale, so the error concerns the token.
  again.client_signature = c.client_signature(c.server_nonce);
  again.user_identity_token = first;
  EXPECT_EQ(c.result_of(again), status::BadIdentityTokenInvalid);
  (void)first_nonce;
}

// The stack's "opcua::session" lines while it lives.
class SessionLog {
 public:
  // Clears lines left by an earlier SessionLog and installs a hook that keeps only the
  // opcua::session target.
  SessionLog() {
    std::lock_guard lock(mutex());
    lines().clear();
    // The lambdas capture nothing and reach the store through the static functions.
    set_log_hook({[](LogLevel, std::string_view target) { return target == "opcua::session"; },
                  [](LogLevel level, std::string_view, std::string_view text) {
                    // The hook runs on the server's threads, so each append takes the mutex.
                    std::lock_guard lock(mutex());
                    lines().push_back({level, std::string(text)});
                  }});
  }
  // Removing the hook is global, so a copy would remove it twice; copying is deleted.
  ~SessionLog() { set_log_hook({}); }
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Returns the lines gathered so far and leaves the store empty.
  std::vector<std::pair<LogLevel, std::string>> take() {
    std::lock_guard lock(mutex());
    return std::exchange(lines(), {});
  }

 private:
  // Function-local statics shared by every SessionLog, created on first use.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<LogLevel, std::string>>& lines() {
    static std::vector<std::pair<LogLevel, std::string>> l;
    return l;
  }
};

// A refused login says why at INFO, with the user name and the endpoint,
// never the password; an unknown user reads like a wrong password.
TEST(SecureSessions, ARefusedLoginLogsWhyWithoutThePassword) {
  SecureServer server({.trust_clients = true});
  SessionLog log;
  // Each refusal line ends with this text, naming the endpoint's policy and mode.
  const auto endpoint =
      fmt::format("(endpoint {} SignAndEncrypt)", security_policy_name(P::Aes256Sha256RsaPss));
  struct Case {
    const char* name;
    std::function<ExtensionObject(SecureClient&)> token;
    std::string line;
  };
  // Every password starts with pw-wrong, so any password leaking into a line would be found.
  const Case cases[] = {
      {"wrong password", [](SecureClient& c) { return c.user_token("alice", "pw-wrong-1"); },
       "BadUserAccessDenied: unknown user or wrong password, user 'alice' "},
      {"unknown user", [](SecureClient& c) { return c.user_token("mallory", "pw-wrong-2"); },
       "BadUserAccessDenied: unknown user or wrong password, user 'mallory' "},
      {"malformed token", [](SecureClient& c) { return c.user_token("alice", "pw-wrong-3", 1); },
       "BadIdentityTokenInvalid: malformed token, user 'alice' "},
      {"policy id unknown",
       [](SecureClient& c) {
         // An encrypted password sent under the policy id password, which the server does not
         // know.
         auto token = *c.user_token("alice", "pw-wrong-4").get<UserNameIdentityToken>();
         token.policy_id = String("password");
         return make_extension_object(token);
       },
       "BadIdentityTokenInvalid: policy id unknown, user 'alice' "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.client(P::Aes256Sha256RsaPss, M::SignAndEncrypt);
    ASSERT_EQ(open_status(client), 0u);
    ASSERT_EQ(client.create_session(), status::Good);
    // Drops lines logged while the channel and session were set up, so only the activation's lines
    // remain.
    log.take();
    EXPECT_NE(client.activate(c.token(client)), status::Good);
    const auto lines = log.take();
    // Exactly one line for each refusal.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::Info);
    EXPECT_EQ(lines[0].second, "a session was refused: " + c.line + endpoint);
    EXPECT_EQ(lines[0].second.find("pw-wrong"), std::string::npos);
  }
}

TEST(SecureSessions, SessionChecksOfASecuredChannel) {
  SecureServer server({.trust_clients = true});
  auto c = server.client(P::Basic256Sha256, M::SignAndEncrypt);
  ASSERT_EQ(open_status(c), 0u);
  // A URI other than the one in the channel's certificate is refused.
  EXPECT_EQ(c.create_session("urn:someone:else"), status::BadCertificateUriInvalid);
  // A short client nonce.
  CreateSessionRequest r;
  // A 16-byte client nonce is refused where 32 bytes pass.
  r.client_nonce = ByteString(crypto::random_bytes(16));
  EXPECT_EQ(c.result_of(r), status::BadNonceInvalid);
  // A certificate other than the channel's.
  r.client_nonce = ByteString(crypto::random_bytes(32));
  // The channel's certificate is slot 1; slot 5 is a different one.
  r.client_certificate = ByteString(ClientIdentity::make(5).certificate->der());
  EXPECT_EQ(c.result_of(r), status::BadSecurityChecksFailed);

  // A wrong client signature, and a signature under the wrong algorithm URI.
  ASSERT_EQ(c.create_session(), status::Good);
  ActivateSessionRequest a;
  // A signature over a random nonce instead of the server's.
  a.client_signature = c.client_signature(ByteString(crypto::random_bytes(32)));
  EXPECT_EQ(c.result_of(a), status::BadApplicationSignatureInvalid);
  ASSERT_EQ(c.create_session(), status::Good);
  a.client_signature = c.client_signature(c.server_nonce);
  // The signature itself is right, but its algorithm is named as RSA-PSS SHA-256 instead of the
  // URI of Basic256Sha256's signature.
  a.client_signature.algorithm = String(std::string(crypto::kRsaPssSha256Uri));
  EXPECT_EQ(c.result_of(a), status::BadApplicationSignatureInvalid);
  // The channel keeps serving after the faults.
  ASSERT_EQ(c.create_session(), status::Good);
  ASSERT_EQ(c.activate(), status::Good);

  // Moving the session to a channel of weaker security, or of another
  // client, is refused; to an equal one it works.
  auto weaker = server.client(P::Basic256Sha256, M::Sign);
  ASSERT_EQ(open_status(weaker), 0u);
  // Copying the token and nonce lets activate sign over the session's current nonce from another
  // channel.
  weaker.token = c.token;
  weaker.server_nonce = c.server_nonce;
  EXPECT_EQ(weaker.activate(), status::BadSecurityChecksFailed);
  // Same policy and mode, but a certificate of slot 6.
  auto other = server.client(P::Basic256Sha256, M::SignAndEncrypt, ClientIdentity::make(6));
  ASSERT_EQ(open_status(other), 0u);
  other.token = c.token;
  other.server_nonce = c.server_nonce;
  EXPECT_EQ(other.activate(), status::BadSecurityChecksFailed);
}

TEST(SecureChannels, OpenRequestChecks) {
  SecureServer server({.trust_clients = true});
  struct Case {
    const char* name;
    P policy;
    M mode;
    std::function<void(SecureClient&)> spoil;
    std::uint32_t expected;
    std::string reason;  // the ERR reason: fixed per check
  };
  // n copies of one certificate's DER, back to back.
  const auto chain_of = [](std::size_t n) {
    std::vector<std::uint8_t> chain;
    const auto c = ClientIdentity::make().certificate;
    for (std::size_t i = 0; i < n; ++i) chain.insert(chain.end(), c->der().begin(), c->der().end());
    return chain;
  };
  // Each case opens a new channel on the shared server, and each spoil hook changes one thing in
  // the OPN.
  const std::vector<Case> cases = {
      {"mode None with a policy", P::Basic256Sha256, M::None, nullptr,
       status::BadSecurityModeRejected.code(), "security mode not offered"},
      {"mode Invalid", P::Aes256Sha256RsaPss, M::Invalid, nullptr,
       status::BadSecurityModeRejected.code(), "security mode not offered"},
      {"unknown policy", P::Basic256Sha256, M::SignAndEncrypt,
       [](SecureClient& c) {
         // One extra character makes the URI unknown.
         c.spoil_header = [](tcp::AsymmetricHeader& h) { h.policy_uri += "x"; };
       },
       tcp::code::BadSecurityPolicyRejected, "security policy not offered"},
      {"policy URI of 256 bytes", P::Basic256Sha256, M::SignAndEncrypt,
       [](SecureClient& c) {
         // Pads the URI with x up to 256 bytes.
         c.spoil_header = [](tcp::AsymmetricHeader& h) { h.policy_uri.resize(256, 'x'); };
       },
       tcp::code::BadSecurityPolicyRejected, "security policy not offered"},
      {"other receiver thumbprint", P::Basic256Sha256, M::SignAndEncrypt,
       [](SecureClient& c) {
         // Flips the lowest bit of the first thumbprint byte.
         c.spoil_header = [](tcp::AsymmetricHeader& h) { h.receiver_thumbprint[0] ^= 1; };
       },
       status::BadCertificateInvalid.code(), "receiver certificate thumbprint mismatch"},
      {"garbage certificate", P::Basic256Sha256, M::SignAndEncrypt,
       [](SecureClient& c) {
         // 300 bytes that do not form a certificate.
         c.spoil_header = [](tcp::AsymmetricHeader& h) { h.sender_certificate.assign(300, 0x30); };
       },
       status::BadCertificateInvalid.code(), "client certificate invalid"},
      {"no certificate", P::Basic256Sha256, M::SignAndEncrypt,
       [](SecureClient& c) {
         c.spoil_header = [](tcp::AsymmetricHeader& h) { h.sender_certificate.clear(); };
       },
       status::BadCertificateInvalid.code(), "client certificate invalid"},
      {"a certificate of 40 KiB", P::Basic256Sha256, M::SignAndEncrypt,
       [&](SecureClient& c) {
         c.spoil_header = [](tcp::AsymmetricHeader& h) {
           // 40 KiB of zeros in place of a certificate.
           h.sender_certificate.resize(40 * 1024, 0);
         };
       },
       status::BadCertificateInvalid.code(), "client certificate invalid"},
      {"a chain of nine certificates", P::Basic256Sha256, M::SignAndEncrypt,
       [&](SecureClient& c) {
         // Each of the nine copies is a well-formed certificate on its own.
         c.spoil_header = [chain = chain_of(9)](tcp::AsymmetricHeader& h) {
           h.sender_certificate = chain;
         };
       },
       status::BadCertificateInvalid.code(), "client certificate invalid"},
      {"client nonce of 16 bytes", P::Basic256Sha256, M::SignAndEncrypt,
       [](SecureClient& c) {
         c.spoil_open = [](OpenSecureChannelRequest& r) {
           // Half of the 32 bytes that open sends.
           r.client_nonce = ByteString(crypto::random_bytes(16));
         };
       },
       status::BadNonceInvalid.code(), "client nonce invalid"},
  };
  for (const auto& c : cases) {
    auto client = server.client(c.policy, c.mode);
    if (c.spoil) c.spoil(client);
    // The case name goes into each failure message instead of a scoped trace.
    EXPECT_EQ(StatusCode(open_status(client)), StatusCode(c.expected)) << c.name;
    EXPECT_EQ(client.error_reason, c.reason) << c.name;
  }
}

TEST(SecureChannels, RenewalSwitchesTheServerOnTheFirstMessageUnderTheNewToken) {
  // Tokens may live as briefly as 1000 ms here.
  SecureServer server({.trust_clients = true, .min_token_lifetime_ms = 1000});
  auto c = server.client(P::Aes128Sha256RsaOaep, M::SignAndEncrypt);
  ASSERT_EQ(open_status(c), 0u);
  const auto first = c.token_id;
  // Before any renewal, responses come under the first token.
  ASSERT_EQ(c.result_of(GetEndpointsRequest{}), status::Good);
  EXPECT_EQ(c.last_response_token, first);

  // Renews with the 1000 ms minimum; the client keeps sending under the first token.
  auto renewed = c.open(SecurityTokenRequestType::Renew, 1000);
  ASSERT_TRUE(std::holds_alternative<OpenSecureChannelResponse>(renewed));
  const auto second = std::get<OpenSecureChannelResponse>(renewed).security_token.token_id;
  ASSERT_NE(second, first);
  // Until the client uses the new token, both sides stay on the old one.
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}), status::Good);
  EXPECT_EQ(c.last_response_token, first);
  // From the first message under the second token, the server answers under it too.
  c.use_token(second);
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}), status::Good);
  EXPECT_EQ(c.last_response_token, second);
  // The old token is gone now.
  c.use_token(first);
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}),
            StatusCode(tcp::code::BadSecureChannelTokenUnknown));

  // A token past its lifetime and grace is refused.
  auto late = server.client(P::Aes128Sha256RsaOaep, M::SignAndEncrypt);
  // Issued with a 1000 ms lifetime.
  ASSERT_TRUE(std::holds_alternative<OpenSecureChannelResponse>(
      late.open(SecurityTokenRequestType::Issue, 1000)));
  // Waits until 300 ms after that lifetime.
  std::this_thread::sleep_for(1300ms);
  // Refused on arrival, or the server has already closed the channel whose
  // token ran out.
  const auto late_result = late.result_of(GetEndpointsRequest{});
  EXPECT_TRUE(late_result == StatusCode(tcp::code::BadSecureChannelTokenUnknown) ||
              late_result == StatusCode(tcp::code::BadTimeout))
      << late_result.name();
}

// A client that renewed but goes on sending under the old token: once the
// old token's lifetime is over the server answers under the new one (the
// client drops the old keys at the end of the grace), while still accepting
// the old token until that grace is over.
TEST(SecureChannels, AfterTheOldTokensLifetimeResponsesUseTheNewToken) {
  SecureServer server({.trust_clients = true});
  auto c = server.client(P::Basic256Sha256, M::SignAndEncrypt);
  // Taken before the Issue, so the wake-up below comes at most 4300 ms after the server issued the
  // token.
  const auto opened = std::chrono::steady_clock::now();
  // The server grants the full 4000 ms asked for, which the timing below relies on.
  ASSERT_EQ(std::get<OpenSecureChannelResponse>(c.open(SecurityTokenRequestType::Issue, 4000))
                .security_token.revised_lifetime,
            4000u);
  const auto first = c.token_id;
  auto renewed = c.open(SecurityTokenRequestType::Renew, 4000);
  ASSERT_TRUE(std::holds_alternative<OpenSecureChannelResponse>(renewed));
  const auto second = std::get<OpenSecureChannelResponse>(renewed).security_token.token_id;
  // Right after the renewal, the server still answers under the first token.
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}), status::Good);
  EXPECT_EQ(c.last_response_token, first);
  // Wakes 300 ms past the first token's 4000 ms, provided the Issue reached the server within 300
  // ms.
  std::this_thread::sleep_until(opened + 4300ms);
  // The client never switched tokens.
  EXPECT_EQ(c.token_id, first);
  EXPECT_EQ(c.result_of(GetEndpointsRequest{}), status::Good);
  // The old token is still accepted, but the response comes under the second.
  EXPECT_EQ(c.last_response_token, second);
}

// A renewal must keep what the channel was opened with, and still be
// addressed to the server's certificate.
TEST(SecureChannels, RenewalRefusals) {
  SecureServer server({.trust_clients = true});
  struct Case {
    const char* name;
    std::function<void(SecureClient&)> spoil;
    std::uint32_t expected;
    std::string reason;
  };
  // The reason given for every renewal that changes the policy, mode or certificate.
  const std::string changed = "renewal changes the channel's security";
  const std::vector<Case> cases = {
      {"another certificate",
       [](SecureClient& c) {
         c.spoil_header = [](tcp::AsymmetricHeader& h) {
           // A certificate other than the one the channel was opened with.
           h.sender_certificate = ClientIdentity::make(7).certificate->der();
         };
       },
       tcp::code::BadSecurityChecksFailed, changed},
      {"another policy",
       [](SecureClient& c) {
         c.spoil_header = [](tcp::AsymmetricHeader& h) {
           // The renewal of a Basic256Sha256 channel names Aes256Sha256RsaPss.
           h.policy_uri = policy_uri_of(P::Aes256Sha256RsaPss);
         };
       },
       tcp::code::BadSecurityChecksFailed, changed},
      {"another mode",
       [](SecureClient& c) {
         // The channel was opened with SignAndEncrypt.
         c.spoil_open = [](OpenSecureChannelRequest& r) { r.security_mode = M::Sign; };
       },
       tcp::code::BadSecurityChecksFailed, changed},
      {"another receiver thumbprint",
       [](SecureClient& c) {
         // Flips one bit of the sixth thumbprint byte.
         c.spoil_header = [](tcp::AsymmetricHeader& h) { h.receiver_thumbprint[5] ^= 0x40; };
       },
       status::BadCertificateInvalid.code(), "receiver certificate thumbprint mismatch"},
      {"no receiver thumbprint",
       [](SecureClient& c) {
         c.spoil_header = [](tcp::AsymmetricHeader& h) { h.receiver_thumbprint.clear(); };
       },
       status::BadCertificateInvalid.code(), "receiver certificate thumbprint mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.client(P::Basic256Sha256, M::SignAndEncrypt);
    ASSERT_EQ(open_status(client), 0u);
    // The spoil is set after the Issue, so only the renewal carries it.
    c.spoil(client);
    auto refused = client.open(SecurityTokenRequestType::Renew);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(refused));
    EXPECT_EQ(StatusCode(std::get<std::uint32_t>(refused)), StatusCode(c.expected));
    EXPECT_EQ(client.error_reason, c.reason);
  }
  // The unspoilt renewal passes.
  auto client = server.client(P::Basic256Sha256, M::SignAndEncrypt);
  ASSERT_EQ(open_status(client), 0u);
  EXPECT_TRUE(std::holds_alternative<OpenSecureChannelResponse>(
      client.open(SecurityTokenRequestType::Renew)));
}

// Channels refused for their security count as security-rejected (and so
// as rejected) requests in the server's diagnostics summary.
// SessionSecurityDiagnosticsArray tells who is connected as whom with which
// certificate: only a user with diagnostics access on an encrypted channel
// reads it; anyone else is refused, which counts as an unauthorised request
// of that session.
TEST(SecureSessions, SecurityDiagnosticsOnlyForAuthorisedUsersOverEncryptedChannels) {
  // user1 (alice, secret-1) gets diagnostics access; user2 (alice, secret-2) does not.
  SecureServer server({.trust_clients = true, .diagnostics_users = 1});
  // Reads the value of an ns=0 variable; std::get assumes no ERR comes back, and a missing
  // ReadResponse yields an empty DataValue after the expectation fails.
  const auto read_array = [](SecureClient& c, std::uint32_t id) {
    ReadRequest r;
    r.nodes_to_read.push_back(ReadValueId{NodeId(0, id), 13, String(), QualifiedName()});
    auto m = std::get<DecodedMessage>(c.call(r));
    const auto* response = m.get<ReadResponse>();
    EXPECT_NE(response, nullptr);
    return response ? response->results.at(0) : DataValue();
  };
  const auto security_array = [&](SecureClient& c) {
    return read_array(
        c,
        ns0::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray);
  };
  // The anonymous None session is created first and the admin's second; the array is expected in
  // that order.
  auto anonymous = server.client(P::None, M::None);
  ASSERT_EQ(open_status(anonymous), 0u);
  ASSERT_EQ(anonymous.create_session(), status::Good);
  ASSERT_EQ(anonymous.activate(), status::Good);
  // Slot 45 gives the admin a certificate of its own to find in the array.
  const auto admin_id = ClientIdentity::make(45);
  auto admin = server.client(P::Basic256Sha256, M::SignAndEncrypt, admin_id);
  ASSERT_EQ(open_status(admin), 0u);
  ASSERT_EQ(admin.create_session(), status::Good);
  ASSERT_EQ(admin.activate(admin.user_token("alice", "secret-1")), status::Good);

  const auto value = security_array(admin);
  ASSERT_EQ(value.status_or_good(), status::Good);
  ASSERT_TRUE(value.value && value.value->is_array());
  const auto entries = value.value->array_values<ExtensionObject>();
  // Only the two sessions created so far.
  ASSERT_EQ(entries.size(), 2u);
  const auto* a = entries[0].get<SessionSecurityDiagnosticsDataType>();
  const auto* b = entries[1].get<SessionSecurityDiagnosticsDataType>();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->authentication_mechanism, String("Anonymous"));
  EXPECT_TRUE(a->client_user_id_of_session.empty());
  EXPECT_TRUE(a->client_user_id_history.empty());
  EXPECT_EQ(a->security_mode, M::None);
  EXPECT_EQ(a->security_policy_uri, String(security_policy_uri(P::None)));
  EXPECT_TRUE(a->client_certificate.empty());
  EXPECT_EQ(b->authentication_mechanism, String("UserName"));
  EXPECT_EQ(b->client_user_id_of_session, String("alice"));
  // The history holds alice from the one activation.
  EXPECT_EQ(b->client_user_id_history, std::vector<String>{String("alice")});
  EXPECT_EQ(b->security_mode, M::SignAndEncrypt);
  EXPECT_EQ(b->security_policy_uri, String(security_policy_uri(P::Basic256Sha256)));
  EXPECT_EQ(b->client_certificate.vector(), admin_id.certificate->der());
  EXPECT_EQ(b->encoding, String("UA Binary"));
  EXPECT_EQ(b->transport_protocol,
            String("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary"));
  EXPECT_NE(a->session_id, b->session_id);

  struct Refused {
    const char* name;
    P policy;
    M mode;
    const char* password;  // null: anonymous
  };
  // secret-2 is user2, who has no access; secret-1 is user1, who has access but not over a
  // Sign-only or None channel; the anonymous case is on an encrypted channel.
  const Refused refused[] = {
      {"no diagnostics access", P::Basic256Sha256, M::SignAndEncrypt, "secret-2"},
      {"anonymous", P::Aes256Sha256RsaPss, M::SignAndEncrypt, nullptr},
      {"signed only", P::Basic256Sha256, M::Sign, "secret-1"},
      {"no security", P::None, M::None, "secret-1"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto c = server.client(r.policy, r.mode);
    ASSERT_EQ(open_status(c), 0u);
    ASSERT_EQ(c.create_session(), status::Good);
    ASSERT_EQ(c.activate(r.password ? c.user_token("alice", r.password) : ExtensionObject()),
              status::Good);
    // Each activation above succeeded; the refusal is the item's status, while the Read itself
    // succeeds.
    EXPECT_EQ(security_array(c).status_or_good(), status::BadUserAccessDenied);
  }
}

// A session's UnauthorizedRequestCount counts what it was refused for who it
// is: a read of the security diagnostics, a wrong password on re-activation,
// and a request for it from another channel.
TEST(SecureSessions, UnauthorizedRequestsCountInTheSessionsDiagnostics) {
  SecureServer server({.trust_clients = true});
  auto c = server.client(P::Basic256Sha256, M::SignAndEncrypt);
  ASSERT_EQ(open_status(c), 0u);
  ASSERT_EQ(c.create_session(), status::Good);
  // alice with secret-1 is user1; with diagnostics_users at 0, nobody may read the security array.
  ASSERT_EQ(c.activate(c.user_token("alice", "secret-1")), status::Good);
  const auto session_token = c.token;
  ReadRequest security;
  security.nodes_to_read.push_back(ReadValueId{
      NodeId(
          0,
          ns0::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray),
      13, String(), QualifiedName()});
  ASSERT_EQ(c.result_of(security), status::Good);  // refused inside the Read
  // Second refusal: a re-activation with a wrong password; the session stays usable under its
  // first activation.
  EXPECT_EQ(c.activate(c.user_token("alice", "wrong")), status::BadUserAccessDenied);
  auto other = server.client(P::Basic256Sha256, M::SignAndEncrypt);
  ASSERT_EQ(open_status(other), 0u);
  // Third refusal: the session's token sent over a channel that did not create it.
  other.token = session_token;
  EXPECT_EQ(other.result_of(ReadRequest{}), status::BadSecureChannelIdInvalid);

  ReadRequest r;
  r.nodes_to_read.push_back(ReadValueId{
      NodeId(0, ns0::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionDiagnosticsArray),
      13, String(), QualifiedName()});
  // Only c has a session, since other never created one, so the array holds one entry.
  auto m = std::get<DecodedMessage>(c.call(r));
  const auto& v = m.get<ReadResponse>()->results.at(0);
  ASSERT_TRUE(v.value && v.value->is_array());
  const auto entries = v.value->array_values<ExtensionObject>();
  ASSERT_EQ(entries.size(), 1u);
  // One for each of the three refusals above.
  EXPECT_EQ(entries[0].get<SessionDiagnosticsDataType>()->unauthorized_request_count, 3u);
}

TEST(SecureChannels, RefusedChannelsCountInTheDiagnostics) {
  // Default options: client certificates are not trusted.
  SecureServer server;
  auto untrusted = server.client(P::Basic256Sha256, M::SignAndEncrypt);
  EXPECT_EQ(StatusCode(open_status(untrusted)), status::BadCertificateUntrusted);
  EXPECT_EQ(untrusted.error_reason, "client certificate not trusted");
  auto wrong_policy = server.client(P::Basic256Sha256, M::SignAndEncrypt);
  wrong_policy.spoil_header = [](tcp::AsymmetricHeader& h) { h.policy_uri += "x"; };
  EXPECT_EQ(open_status(wrong_policy), tcp::code::BadSecurityPolicyRejected);

  auto reader = server.client(P::None, M::None);
  ASSERT_EQ(open_status(reader), 0u);
  ASSERT_EQ(reader.create_session(), status::Good);
  ASSERT_EQ(reader.activate(), status::Good);
  // Both refused opens count, and they are the only rejected requests so far, so both counters
  // read 2; read_u32 gives 0 on failure, which also fails the check.
  EXPECT_EQ(
      reader.read_u32(
          ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_SecurityRejectedRequestsCount),
      2u);
  EXPECT_EQ(
      reader.read_u32(ns0::Server_ServerDiagnostics_ServerDiagnosticsSummary_RejectedRequestsCount),
      2u);
}

// Counts the direct entries of dir; directory_iterator throws if dir does not exist.
std::size_t files_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

// A CA, an application certificate it issued, and the CA's CRLs.
struct Ca {
  // The CA's key is slot 20; issue() defaults to slot 21 for the subject.
  crypto::PrivateKeyPtr key = test_key(2048, 20);
  crypto::CertificatePtr cert = make_cert(ca_request("test ca"), *key);
  ClientIdentity issue(std::string uri = "urn:test:client", int slot = 21) const {
    ClientIdentity id;
    id.key = test_key(2048, slot);
    id.certificate = make_cert(app_request(uri), *id.key, cert.get(), key.get());
    return id;
  }
  // A CRL signed by the CA, current from an hour ago until 24 hours ahead, listing the given
  // serials.
  std::vector<std::uint8_t> crl(std::vector<crypto::Bytes> revoked = {}) const {
    return *crypto::create_crl(*cert, *key, revoked, crypto::Clock::now() - 1h,
                               crypto::Clock::now() + 24h);
  }
};

// Creates or truncates p.
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Each refusal's WARN names its cause in words a user can act on.
TEST(SecureChannels, ClientCertificateTable) {
  const Ca ca;
  const auto now = crypto::Clock::now();
  // A self-signed identity from a request, a key size and a slot.
  auto with = [](crypto::CertificateRequest r, unsigned bits, int slot) {
    ClientIdentity id;
    id.key = test_key(bits, slot);
    id.certificate = make_cert(r, *id.key);
    return id;
  };
  // The validity period ended a day ago.
  auto expired_r = app_request("urn:test:client");
  expired_r.not_before = now - 48h;
  expired_r.not_after = now - 24h;
  // The validity period starts a day from now.
  auto future_r = app_request("urn:test:client");
  future_r.not_before = now + 24h;
  auto sha1_r = app_request("urn:test:client");
  sha1_r.hash = crypto::Hash::Sha1;
  // keyEncipherment only, so no digitalSignature.
  auto no_sign_r = app_request("urn:test:client");
  no_sign_r.key_usage = crypto::kKeyEncipherment;
  // An application certificate with the CA flag set.
  auto ca_flag_r = app_request("urn:test:client");
  ca_flag_r.ca = true;
  auto expired_ca_r = ca_request("expired ca");
  expired_ca_r.not_before = now - 48h;
  expired_ca_r.not_after = now - 24h;
  // Signed with the real CA's key but expired, so a certificate it issues verifies while the
  // issuer's dates do not.
  const auto expired_ca = make_cert(expired_ca_r, *ca.key);
  // An application certificate, not a CA, made with the CA key.
  const auto not_a_ca = make_cert(app_request("urn:test:not-a-ca"), *ca.key);
  // A client certificate that names issuer as its issuer and is signed with the CA key; the
  // subject key is slot 21.
  const auto issued_by = [&](const crypto::CertificatePtr& issuer) {
    ClientIdentity id;
    id.key = test_key(2048, 21);
    id.certificate = make_cert(app_request("urn:test:client"), *id.key, issuer.get(), ca.key.get());
    return id;
  };
  const auto trusted_self = ClientIdentity::make(30);
  auto broken = ClientIdentity::make(31);
  {
    auto der = broken.certificate->der();
    // Flips one bit 20 bytes before the end of the DER, inside the signature that ends an X.509
    // certificate, so the certificate still parses but its self-signature fails.
    der[der.size() - 20] ^= 1;
    broken.certificate = *crypto::load_certificate(der);
  }

  // trust_all is the server's trust_clients; kept_as_rejected says whether the certificate must
  // end up in rejected/certs.
  struct Case {
    const char* name;
    ClientIdentity id;
    bool trust_all;
    std::function<void(SecureServer&)> setup;
    StatusCode expected;
    bool kept_as_rejected;
    std::string words;  // of the WARN
  };
  // Trusts the one self-signed certificate by file.
  const auto trust_self = [&](SecureServer& s) { s.trust(*trusted_self.certificate); };
  // Trusts the CA and gives it a current CRL that revokes nothing.
  const auto trust_ca = [&](SecureServer& s) {
    s.trust(*ca.cert, "ca.der");
    write_file(s.pki() / "trusted/crl/ca.crl", ca.crl());
  };
  const auto issued = ca.issue();
  // The untrusted cases share slot 32, so the same certificate is refused without trust and
  // accepted with it.
  const std::vector<Case> cases = {
      {"trusted self-signed", trusted_self, false, trust_self, status::Good, false, ""},
      {"untrusted", ClientIdentity::make(32), false, nullptr, status::BadCertificateUntrusted, true,
       "not trusted: copied to rejected/certs/"},
      {"untrusted, trust on", ClientIdentity::make(32), true, nullptr, status::Good, false, ""},
      {"expired, trust on", with(expired_r, 2048, 33), true, nullptr,
       status::BadCertificateTimeInvalid, true, "expired on "},
      {"not yet valid, trust on", with(future_r, 2048, 34), true, nullptr,
       status::BadCertificateTimeInvalid, true, "not valid before "},
      {"1024-bit key", with(app_request("urn:test:client"), 1024, 35), true, nullptr,
       status::BadCertificatePolicyCheckFailed, true,
       "its key has 1024 bits; Basic256Sha256 takes 2048 to 4096"},
      {"key above 4096 bits", with(app_request("urn:test:client"), 4608, 36), true, nullptr,
       status::BadCertificatePolicyCheckFailed, true, "its key has 4608 bits"},
      {"SHA-1 signed", with(sha1_r, 2048, 37), true, nullptr,
       status::BadCertificatePolicyCheckFailed, true,
       "it is signed with SHA-1, too weak for Basic256Sha256"},
      {"key usage without signing", with(no_sign_r, 2048, 38), true, nullptr,
       status::BadCertificateUseNotAllowed, true, "key usage lacks digitalSignature"},
      {"CA flag without certificate signing", with(ca_flag_r, 2048, 39), true, nullptr,
       status::BadCertificateUseNotAllowed, true,
       "key usage lacks keyCertSign for a CA certificate"},
      {"broken self-signature, trust on", broken, true, nullptr, status::BadCertificateInvalid,
       true, "a signature of its chain does not verify"},
      {"CA trusted", issued, false, trust_ca, status::Good, false, ""},
      {"CA only in issuers", issued, false,
       [&](SecureServer& s) {
         write_file(s.pki() / "issuers/certs/ca.der", ca.cert->der());
         write_file(s.pki() / "issuers/crl/ca.crl", ca.crl());
       },
       status::BadCertificateUntrusted, true, "not trusted: copied to rejected/certs/"},
      {"CA missing", issued, false, nullptr, status::BadCertificateChainIncomplete, true,
       "its issuer is in neither trusted/certs nor issuers/certs: copied to rejected/certs/"},
      {"CA missing, trust on", issued, true, nullptr, status::Good, false, ""},
      {"revoked", issued, false,
       [&](SecureServer& s) {
         s.trust(*ca.cert, "ca.der");
         write_file(s.pki() / "trusted/crl/ca.crl", ca.crl({issued.certificate->serial}));
       },
       status::BadCertificateRevoked, true, "revoked by its issuer's CRL"},
      {"CA without CRL", issued, false, [&](SecureServer& s) { s.trust(*ca.cert, "ca.der"); },
       status::BadCertificateRevocationUnknown, true, "no current CRL of its issuer"},
      {"CA expired", issued_by(expired_ca), false,
       [&](SecureServer& s) { s.trust(*expired_ca, "ca.der"); },
       status::BadCertificateIssuerTimeInvalid, true,
       "an issuer certificate of its chain is outside its validity period"},
      {"issuer not a CA", issued_by(not_a_ca), false,
       [&](SecureServer& s) { s.trust(*not_a_ca, "ca.der"); },
       status::BadCertificateIssuerUseNotAllowed, true,
       "an issuer certificate of its chain may not sign certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and PKI folder per case; setup writes into the running server's folders
    // before the client opens.
    SecureServer server({.trust_clients = c.trust_all});
    if (c.setup) c.setup(server);
    auto client = server.client(P::Basic256Sha256, M::SignAndEncrypt, c.id);
    // Capture starts after the client has connected, so it covers the open.
    LogCapture log;
    EXPECT_EQ(StatusCode(open_status(client)), c.expected);
    // Each refusal keeps exactly one copy; an accepted certificate keeps none.
    EXPECT_EQ(files_in(server.pki() / "rejected/certs"), c.kept_as_rejected ? 1u : 0u);
    const auto lines = log.find(LogLevel::Warn, "was refused with");
    if (c.words.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The WARN carries the status name and then the words, such as BadCertificateTimeInvalid
      // followed by expired on.
      EXPECT_NE(lines[0].find(std::string(c.expected.name()) + ": " + c.words), std::string::npos)
          << lines[0];
      // The copy is named by the thumbprint in lowercase hex with no separators, plus .der.
      const auto copy = fmt::format("{:02x}.der", fmt::join(c.id.certificate->thumbprint, ""));
      EXPECT_NE(lines[0].find("copied to rejected/certs/" + copy), std::string::npos) << lines[0];
    }
    // Trusting all clients does not store their certificates as trusted.
    if (c.trust_all) {
      EXPECT_EQ(files_in(server.pki() / "trusted/certs"), 0u) << "trust is for the channel only";
    }
    // An accepted channel must carry a session as well.
    if (c.expected == status::Good) {
      EXPECT_EQ(client.create_session(), status::Good);
      EXPECT_EQ(client.activate(), status::Good);
    }
  }
}

TEST(SecureChannels, ARejectedCertificateMovedToTrustedWorksWithoutRestart) {
  SecureServer server;
  const auto id = ClientIdentity::make(40);
  auto first = server.client(P::Basic256Sha256, M::SignAndEncrypt, id);
  EXPECT_EQ(StatusCode(open_status(first)), status::BadCertificateUntrusted);
  // The refused certificate was copied here.
  const auto rejected = server.pki() / "rejected/certs";
  ASSERT_EQ(files_in(rejected), 1u);
  const auto file = std::filesystem::directory_iterator(rejected)->path();
  // 20 thumbprint bytes give 40 hex digits, plus 4 for .der.
  EXPECT_EQ(file.filename().string().size(), 40u + 4) << "named by the SHA-1 thumbprint";
  // Moving the file is all it takes; the running server accepts the next channel.
  std::filesystem::rename(file, server.pki() / "trusted/certs" / file.filename());
  auto second = server.client(P::Basic256Sha256, M::SignAndEncrypt, id);
  EXPECT_EQ(open_status(second), 0u);
}

TEST(SecureChannels, TheRejectedFolderKeepsTheNewestCertificates) {
  TempDir dir;
  {
    // A server is built on the folder but never run, and its scope ends before the store is opened
    // directly.
    ServerBuilder b;
    b.application_uri("urn:test:server").host("127.0.0.1").pki_dir(dir.path);
    // At most three rejected certificates are kept.
    b.limits().max_rejected_certificates = 3;
    b.add_endpoint("s",
                   Endpoint{"/", P::Basic256Sha256, M::SignAndEncrypt, 1, {kAnonymousTokenId}});
    auto built = std::move(b).build();
    ASSERT_TRUE(built) << built.error();
  }
  // Opened on the same folder with 3, like the builder's limit.
  auto store = crypto::PkiStore::open(dir.path, 3);
  ASSERT_TRUE(store);
  const auto& policy = *crypto::policy_info(P::Basic256Sha256);
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    const auto id = ClientIdentity::make(50 + i);
    // The trust flag is false, so each new self-signed certificate is refused and copied.
    EXPECT_EQ((*store)->check_client({id.certificate}, policy, false),
              status::BadCertificateUntrusted.code());
    names.push_back(fmt::format("{:02x}", fmt::join(id.certificate->thumbprint, "")));
    std::this_thread::sleep_for(20ms);  // distinct file times
  }
  const auto rejected = dir.path / "rejected/certs";
  // Five refused and three kept: the oldest is gone and the newest is present.
  EXPECT_EQ(files_in(rejected), 3u);
  EXPECT_FALSE(std::filesystem::exists(rejected / (names[0] + ".der")));
  EXPECT_TRUE(std::filesystem::exists(rejected / (names[4] + ".der")));
}

}  // namespace
}  // namespace opcua
