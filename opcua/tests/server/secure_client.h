/*
 * Gives the server tests a UA-TCP client and a running server to talk to. SecureServer builds a
 * loopback server with five endpoints, a user table from SecureOptions and a PKI folder, and runs
 * it on a thread of its own. Its client() hands out SecureClient objects that have already
 * exchanged HEL and ACK with its port. A SecureClient must open a channel before it calls
 * services, and must create and activate a session before it uses session services: open,
 * create_session and activate store the channel id, token id, authentication token and server
 * nonce that later calls reuse. Each request goes out through the chunk layer under the client's
 * ChannelSecurity, and the client then waits for a single response, whose chunks are verified and
 * joined before decoding; an ERR message yields its status code instead.
 */
#pragma once

// A small UA-TCP client for the tests that speaks every security policy of
// the stack through the chunk layer's client role, one request at a time,
// and a server with a temporary certificate store.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "../crypto/crypto_fixture.h"
#include "../timed_read.h"
#include "crypto/pki_store.h"
#include "crypto/policy.h"
#include "fixture.h"
#include "opcua/encoding/services.h"
#include "opcua/server.h"
#include "transport/chunking.h"
#include "transport/rsa_security.h"

namespace opcua::testing {

// A folder of its own under the system's temporary folder, removed at the end.
struct TempDir {
  // The name is the fixed prefix plus 12 lowercase hex digits from six random bytes, so concurrent
  // test processes get separate folders.
  TempDir() {
    std::string name = "korvo-test-";
    for (auto b : crypto::random_bytes(6)) name += fmt::format("{:02x}", b);
    path = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path);
  }
  // remove_all with an error_code does not throw, so a folder that cannot be removed never raises
  // from a destructor.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Answers a read of ns=3;s=User with the request context's user token id.
class WhoAmI : public NodeManager {
 public:
  // Claims every node of namespace 3, not only s=User, so a read of any node there answers with
  // the user id.
  bool is_own_node(const NodeId& node) const override { return node.namespace_index() == 3; }
  std::string manager_name() const override { return "whoami"; }
  // Ignores max age, timestamps and each item's node and attribute: every item gets the session
  // user's token id as a String, such as ANONYMOUS or user2 in the tests.
  asio::awaitable<void> read(const RequestContext& context, double, TimestampsToReturn,
                             std::span<ReadItem* const> items) override {
    for (auto* item : items) item->result = DataValue(Variant(String(context.user_token_id)));
    co_return;
  }
};

inline std::string policy_uri_of(SecurityPolicy p) {
  return security_policy_uri(p);
}

// The identity a client presents.
struct ClientIdentity {
  crypto::PrivateKeyPtr key;
  crypto::CertificatePtr certificate;
  std::vector<std::uint8_t> chain;  // what the OPN header carries; empty: the certificate

  // A self-signed identity: the key comes from the test key for bits and slot, and the certificate
  // names uri; chain stays empty, so open sends the certificate alone.
  static ClientIdentity make(int slot = 1, std::string uri = "urn:test:client",
                             unsigned bits = 2048) {
    ClientIdentity c;
    c.key = crypto::testing::test_key(bits, slot);
    c.certificate = crypto::testing::self_signed(*c.key, std::move(uri));
    return c;
  }
};

// One connection carrying one secure channel; each request blocks until its response arrives, so
// calls are strictly one after another. rsa_ doubles as the flag for a secured policy: when it is
// null (policy None), no nonce, certificate, thumbprint or signature is sent or checked.
class SecureClient {
 public:
  // Connects, sends HEL and expects ACK; no channel exists yet, so open must come next. For any
  // policy but None, server must hold the server's certificate, since open and the signature
  // helpers dereference it; SecureServer::client always passes it. rsa_ points into the object
  // owned by security_ and lives as long as it.
  SecureClient(std::uint16_t port, SecurityPolicy policy, MessageSecurityMode mode,
               ClientIdentity identity = {}, crypto::CertificatePtr server = nullptr)
      : socket_(io_),
        policy_(policy),
        mode_(mode),
        identity_(std::move(identity)),
        server_(std::move(server)) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket_,
                asio::buffer(tcp::encode_hello({0, 65535, 65535, 0, 0, "opc.tcp://127.0.0.1/"})));
    const auto [type, body] = read_chunk();
    EXPECT_EQ(type, "ACK");
    if (policy == SecurityPolicy::None) {
      security_ = std::make_unique<tcp::NoneSecurity>();
    } else {
      auto rsa = std::make_unique<tcp::RsaChannelSecurity>(*crypto::policy_info(policy), mode,
                                                           tcp::RsaChannelSecurity::Role::Client,
                                                           identity_.key, server_);
      rsa_ = rsa.get();
      security_ = std::move(rsa);
    }
  }

  // Changes the OPN request before it is sent.
  std::function<void(OpenSecureChannelRequest&)> spoil_open;
  // Runs after the header is filled and before it is encoded, so a test can change the policy URI,
  // certificate or thumbprint; both hooks stay set for every later open, renewals included.
  std::function<void(tcp::AsymmetricHeader&)> spoil_header;

  // Opens or renews; the response, or the ERR status. A renewal installs the
  // new token's keys but keeps sending under the old one (see use_token).
  std::variant<OpenSecureChannelResponse, std::uint32_t> open(SecurityTokenRequestType type,
                                                              std::uint32_t lifetime = 60000) {
    // The lifetime is in milliseconds; the server may revise it, and the response carries the
    // revised value.
    OpenSecureChannelRequest r;
    r.request_type = type;
    r.security_mode = mode_;
    r.requested_lifetime = lifetime;
    // A 32-byte client nonce only on a secured channel; on None it stays empty, and install_token
    // gets empty bytes.
    if (rsa_) r.client_nonce = ByteString(crypto::random_bytes(32));
    // spoil_open sees the finished request, nonce included, so it can replace any field.
    if (spoil_open) spoil_open(r);
    Encoder e;
    encode_message(e, r);
    tcp::AsymmetricHeader h;
    h.policy_uri = security_policy_uri(policy_);
    if (rsa_) {
      // The OPN header names the sender's certificate, or the chain set on the identity, and the
      // thumbprint of the server certificate the request is addressed to.
      h.sender_certificate =
          identity_.chain.empty() ? identity_.certificate->der() : identity_.chain;
      h.receiver_thumbprint.assign(server_->thumbprint.begin(), server_->thumbprint.end());
    }
    if (spoil_header) spoil_header(h);
    // channel_id is 0 on the first Issue and the server's id afterwards; that is how a Renew names
    // its channel.
    send(tcp::MessageType::Open, tcp::encode_asymmetric_header(channel_id, h), e.bytes());
    auto received = receive_message();
    // An ERR ends the exchange here and leaves channel_id, token_id and the installed keys
    // unchanged.
    if (auto* err = std::get_if<std::uint32_t>(&received)) return *err;
    DecodedMessage m;
    EXPECT_EQ(decode_message(std::get<std::vector<std::uint8_t>>(received), m), status::Good);
    const auto* response = m.get<OpenSecureChannelResponse>();
    // A response of any other type is reported as BadDecodingError, as if it had been an ERR.
    if (!response) return tcp::code::BadDecodingError;
    channel_id = response->security_token.channel_id;
    // install_token comes before use_token, because an Issue switches to the new token at once and
    // needs its keys in place.
    security_->install_token(response->security_token.token_id, r.client_nonce.bytes(),
                             response->server_nonce.bytes());
    // Only an Issue moves sending to the new token; after a Renew the caller picks the moment with
    // use_token, which the renewal tests rely on.
    if (type == SecurityTokenRequestType::Issue) use_token(response->security_token.token_id);
    return *response;
  }

  // token_id goes into each symmetric header, while send_with picks the keys; both change
  // together, so the header and the securing never disagree. The id is not checked against
  // installed tokens, so a test can send under a token the server has dropped.
  void use_token(std::uint32_t id) {
    token_id = id;
    security_->send_with(id);
  }

  template <class Request>
  std::variant<DecodedMessage, std::uint32_t> call(Request request) {
    // token stays null until create_session, so calls before it carry no session.
    request.request_header.authentication_token = token;
    // Each request gets the next handle, starting at 1.
    request.request_header.request_handle = ++handle_;
    Encoder e;
    encode_message(e, request);
    // A MSG message under the current channel id and token id.
    send(tcp::MessageType::Message, tcp::encode_symmetric_header(channel_id, token_id), e.bytes());
    auto received = receive_message();
    if (auto* err = std::get_if<std::uint32_t>(&received)) return *err;
    DecodedMessage m;
    EXPECT_EQ(decode_message(std::get<std::vector<std::uint8_t>>(received), m), status::Good);
    // A ServiceFault also comes back as a DecodedMessage; result_of and the session helpers look
    // for it.
    return m;
  }

  template <class Request>
  StatusCode result_of(Request request) {
    auto r = call(std::move(request));
    if (auto* err = std::get_if<std::uint32_t>(&r)) return StatusCode(*err);
    const auto& m = std::get<DecodedMessage>(r);
    if (const auto* f = m.template get<ServiceFault>()) return f->response_header.service_result;
    return status::Good;
  }

  // CreateSession with this client's certificate and nonce; checks the
  // server's signature on a secured channel.
  StatusCode create_session(std::string application_uri = "") {
    // With no uri given on a secured channel, the certificate's URI is sent; on None, an empty uri
    // stays empty. The fresh client nonce is kept in client_nonce_, because the server's signature
    // must cover it.
    CreateSessionRequest r;
    r.client_description.application_uri =
        String(application_uri.empty() && rsa_ ? identity_.certificate->uri : application_uri);
    client_nonce_ = crypto::random_bytes(32);
    r.client_nonce = ByteString(client_nonce_);
    if (rsa_) r.client_certificate = ByteString(identity_.certificate->der());
    auto m = call(r);
    if (auto* err = std::get_if<std::uint32_t>(&m)) return StatusCode(*err);
    const auto& msg = std::get<DecodedMessage>(m);
    if (const auto* f = msg.get<ServiceFault>()) return f->response_header.service_result;
    const auto* response = msg.get<CreateSessionResponse>();
    // On success, the authentication token and server nonce are kept for activate and every later
    // call.
    token = response->authentication_token;
    server_nonce = response->server_nonce;
    if (rsa_) {
      // The server must sign the client certificate's DER followed by the client nonce, name the
      // policy's signature URI, and return the same certificate the client was given.
      auto data = identity_.certificate->der();
      data.insert(data.end(), client_nonce_.begin(), client_nonce_.end());
      const auto& info = rsa_->policy();
      EXPECT_EQ(response->server_signature.algorithm.view(), info.signature_uri);
      EXPECT_TRUE(crypto::verify(*server_, info.signature, data,
                                 response->server_signature.signature.bytes()));
      EXPECT_EQ(response->server_certificate.vector(), server_->der());
    }
    return status::Good;
  }

  // The client's signature over the server certificate and `nonce`.
  SignatureData client_signature(const ByteString& nonce) const {
    SignatureData s;
    // On None, the SignatureData stays empty.
    if (!rsa_) return s;
    auto data = server_->der();
    data.insert(data.end(), nonce.bytes().begin(), nonce.bytes().end());
    // The algorithm field carries the policy's signature URI, and the signature uses the client's
    // key with that policy's algorithm.
    s.algorithm = String(std::string(rsa_->policy().signature_uri));
    s.signature = ByteString(crypto::sign(*identity_.key, rsa_->policy().signature, data));
    return s;
  }

  // A password secret in the legacy format, encrypted for the server, with
  // `padding` zero bytes after the nonce as some clients add.
  static ByteString encrypt_password(const crypto::Certificate& server, SecurityPolicy policy,
                                     std::string_view password, const ByteString& nonce,
                                     std::int64_t length_change = 0, std::size_t padding = 0) {
    // The plaintext is a 4-byte length, then the password and the nonce, then padding zeros that
    // the length does not count; length_change alters only the length. For example, secret-1 with
    // a 32-byte nonce gives length 40 and 44 plain bytes, or 194 bytes with padding 150, and
    // length_change 1 declares 41.
    const auto& info = *crypto::policy_info(policy);
    std::vector<std::uint8_t> plain(4);
    const auto length = static_cast<std::uint32_t>(password.size() + nonce.size() + length_change);
    // Little-endian: byte i holds bits 8i to 8i+7 of the length.
    for (int i = 0; i < 4; ++i) plain[i] = static_cast<std::uint8_t>(length >> (8 * i));
    plain.insert(plain.end(), password.begin(), password.end());
    plain.insert(plain.end(), nonce.bytes().begin(), nonce.bytes().end());
    plain.resize(plain.size() + padding, 0);
    // The plaintext is cut into pieces no larger than the policy's largest RSA plaintext for this
    // key size. Each piece becomes one ciphertext of key_bits/8 bytes, 256 for a 2048-bit key, and
    // the ciphertexts are joined in order.
    const std::size_t block = crypto::max_plain_block(server.key_bits, info.encryption);
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < plain.size(); at += block) {
      const auto n = std::min(block, plain.size() - at);
      std::vector<std::uint8_t> cipher(server.key_bits / 8);
      EXPECT_TRUE(crypto::encrypt_block(server, info.encryption,
                                        crypto::ByteView(plain).subspan(at, n), cipher.data()));
      out.insert(out.end(), cipher.begin(), cipher.end());
    }
    return ByteString(out);
  }

  // ActivateSession with `identity` (null: anonymous) and the signature.
  StatusCode activate(ExtensionObject identity = {}) {
    ActivateSessionRequest r;
    // The signature covers the server nonce from the last CreateSession or ActivateSession
    // response.
    r.client_signature = client_signature(server_nonce);
    r.user_identity_token = std::move(identity);
    auto m = call(r);
    if (auto* err = std::get_if<std::uint32_t>(&m)) return StatusCode(*err);
    const auto& msg = std::get<DecodedMessage>(m);
    if (const auto* f = msg.get<ServiceFault>()) return f->response_header.service_result;
    // A successful activation hands out the nonce for the next activation or user token; after a
    // failure, server_nonce keeps its old value.
    server_nonce = msg.get<ActivateSessionResponse>()->server_nonce;
    return status::Good;
  }

  // The user-name token encrypted as the server's endpoint asks.
  // `length_change` makes the secret's length field lie; `padding` zero
  // bytes follow the nonce.
  ExtensionObject user_token(std::string user, std::string_view password,
                             std::int64_t length_change = 0, std::size_t padding = 0) const {
    // On a None channel the password is still encrypted, under Basic256Sha256, for the current
    // server nonce; a token built before an activation stays tied to that moment's nonce.
    const auto policy = password_policy();
    return make_extension_object(UserNameIdentityToken{
        String("username"), String(std::move(user)),
        encrypt_password(*server_, policy, password, server_nonce, length_change, padding),
        String(std::string(crypto::policy_info(policy)->encryption_uri))});
  }

  // The same login with the password in the newer EncryptedSecret layout
  // (OPC UA Part 4, 7.41.2.3) as an RsaEncryptedSecret, made in full: the
  // header, the symmetric keys encrypted for the server, the nonce and
  // password encrypted with them, padding, and the HMAC over it all. The
  // token names the policy's encryption algorithm like a legacy one, so that
  // only the secret's layout tells the two apart.
  ExtensionObject encrypted_secret_token(std::string user, std::string_view password) const {
    // Fresh random signing and encrypting keys and IV, sized by the policy, for every token.
    const auto& info = *crypto::policy_info(password_policy());
    const auto signing_key = crypto::random_bytes(info.signing_key_size);
    const auto encrypting_key = crypto::random_bytes(info.encrypting_key_size);
    const auto iv = crypto::random_bytes(info.iv_size);
    Encoder e;
    e.write(NodeId(0, 17545u));  // the RsaEncryptedSecret DataType
    e.write_scalar<std::uint8_t>(1);
    // The length field is reserved here and patched once the body is complete.
    const auto length_at = e.reserve_u32();
    e.write(String(std::string(info.uri)));
    e.write(ByteString(
        std::vector<std::uint8_t>(server_->thumbprint.begin(), server_->thumbprint.end())));
    e.write(DateTime::now());
    // The three keys go as ByteStrings into one RSA block of key_bits/8 bytes, written after a
    // 16-bit length.
    Encoder keys;
    keys.write(ByteString(signing_key));
    keys.write(ByteString(encrypting_key));
    keys.write(ByteString(iv));
    std::vector<std::uint8_t> key_data(server_->key_bits / 8);
    EXPECT_TRUE(crypto::encrypt_block(*server_, info.encryption, keys.bytes(), key_data.data()));
    e.write_scalar(static_cast<std::uint16_t>(key_data.size()));
    e.write_raw(key_data.data(), key_data.size());
    Encoder payload;
    payload.write(server_nonce);
    payload.write(ByteString(std::string_view(password)));
    // Padding makes the payload plus its 2-byte count a multiple of the cipher block. With a
    // 16-byte block, a 32-byte nonce (36 bytes encoded) and secret-1 (12 encoded) give 48 bytes,
    // and (48 + 2) % 16 = 2, so 14 bytes of value 14 and a count of 14 follow, 64 bytes in all.
    const auto padding = (crypto::SymmetricCipher::kBlockSize -
                          (payload.size() + 2) % crypto::SymmetricCipher::kBlockSize) %
                         crypto::SymmetricCipher::kBlockSize;
    for (std::size_t i = 0; i < padding; ++i)
      payload.write_scalar(static_cast<std::uint8_t>(padding));
    payload.write_scalar(static_cast<std::uint16_t>(padding));
    auto encrypted = payload.take();
    crypto::SymmetricCipher cipher(signing_key, encrypting_key, iv);
    EXPECT_TRUE(cipher.encrypt(encrypted.data(), encrypted.size()));
    e.write_raw(encrypted.data(), encrypted.size());
    // The length counts everything after the length field, including the signature appended next,
    // so it is patched before signing and the MAC covers it.
    e.patch_u32(length_at, static_cast<std::uint32_t>(e.size() - length_at - 4 +
                                                      crypto::SymmetricCipher::kSignatureSize));
    std::array<std::uint8_t, crypto::SymmetricCipher::kSignatureSize> mac{};
    // The MAC runs over every byte written so far, from the type id on, with the symmetric signing
    // key.
    cipher.sign(e.bytes(), mac.data());
    e.write_raw(mac.data(), mac.size());
    return make_extension_object(UserNameIdentityToken{String("username"), String(std::move(user)),
                                                       ByteString(e.take()),
                                                       String(std::string(info.encryption_uri))});
  }

  // A UInt32 variable of the server (0 when it cannot be read).
  std::uint32_t read_u32(std::uint32_t ns0_id) {
    // Any failure (an ERR, no ReadResponse, no result, no value, or a value that is not a UInt32)
    // reads as 0, so a real 0 and a failure look alike.
    ReadRequest r;
    r.nodes_to_read.push_back(ReadValueId{NodeId(0, ns0_id), 13, String(), QualifiedName()});
    auto m = call(r);
    if (!std::holds_alternative<DecodedMessage>(m)) return 0;
    const auto* response = std::get<DecodedMessage>(m).get<ReadResponse>();
    if (!response || response->results.empty() || !response->results[0].value) return 0;
    const auto* v = response->results[0].value->get_if<std::uint32_t>();
    return v ? *v : 0;
  }

  // Reads ns=3;s=User: the user token id the server's managers see.
  std::string who() {
    ReadRequest r;
    ReadValueId& user = r.nodes_to_read.emplace_back();
    user.node_id = NodeId(3, String("User"));
    user.attribute_id = 13;
    auto m = call(r);
    if (!std::holds_alternative<DecodedMessage>(m)) return "<error>";
    const auto* response = std::get<DecodedMessage>(m).get<ReadResponse>();
    if (!response || response->results.empty()) return "<fault>";
    if (!response->results[0].value) return "<none>";
    const auto* s = response->results[0].value->get_if<String>();
    return s ? std::string(s->view()) : "<none>";
  }

  // 0 until the first OPN response assigns the channel.
  std::uint32_t channel_id = 0;
  // The token named in outgoing MSG headers; see use_token.
  std::uint32_t token_id = 0;
  // Set before the chunk is verified, so it is also set for a chunk that fails verification.
  std::uint32_t last_response_token = 0;  // the token of the last chunk received
  // Never cleared, so it keeps the reason of the most recent ERR.
  std::string error_reason;               // of the ERR message that ended the channel
  // The session's authentication token; tests copy it to another client to move the session.
  NodeId token;
  // The nonce for the next client signature and user token; tests reset it to replay an old one.
  ByteString server_nonce;

 private:
  // Each message gets the next request id, and sequence_ numbers chunks across OPN and MSG alike.
  // A non-zero status from the chunk layer fails the test, while a write error is not reported
  // here.
  void send(tcp::MessageType type, std::span<const std::uint8_t> security,
            std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    const auto s = tcp::append_chunks(out, type, security, ++request_id_, body, {65535, 0, 0},
                                      sequence_, *security_);
    EXPECT_EQ(s, 0u);
    asio::error_code ec;
    asio::write(socket_, asio::buffer(out), ec);
  }

  // Reads chunks until one is marked final, verifying and unwrapping each under the current
  // security and appending its body; an ERR or a failed read ends early with a status.
  std::variant<std::vector<std::uint8_t>, std::uint32_t> receive_message() {
    std::vector<std::uint8_t> body;
    for (;;) {
      auto [kind, chunk] = read_chunk();
      if (kind == "ERR") {
        // ERR layout: the status at offset 8, the reason's length at 12 and its bytes from 16,
        // clamped to what the chunk holds. A 20-byte chunk that claims 100 bytes yields min(100,
        // 20 - 16) = 4 bytes.
        const auto length =
            std::min<std::size_t>(tcp::get_u32(chunk.data() + 12),
                                  chunk.size() - std::min<std::size_t>(16, chunk.size()));
        error_reason.assign(reinterpret_cast<const char*>(chunk.data()) + 16, length);
        return tcp::get_u32(chunk.data() + 8);
      }
      // read_chunk returns an empty kind when a read fails, and that is reported as
      // BadTcpInternalError.
      if (kind.empty()) return tcp::code::BadTcpInternalError;  // closed
      const auto header = std::get<tcp::Header>(tcp::parse_header(chunk, 0));
      const auto parts = std::get<tcp::ChunkParts>(tcp::parse_chunk(chunk, header));
      last_response_token = parts.token_id;
      std::size_t plain = 0;
      // The flag tells the security layer whether this is an OPN chunk; plain returns how many
      // plaintext bytes follow security_end.
      const auto s = security_->unsecure(chunk.data(), chunk.size(), parts.security_end,
                                         kind == "OPN", parts.token_id, plain);
      if (s != 0) {
        ADD_FAILURE() << "the server's chunk does not verify: " << StatusCode(s).name();
        return s;
      }
      // Drops the sequence header and keeps only the body.
      const auto seq = std::get<tcp::SequencedBody>(tcp::split_sequence(
          std::span<const std::uint8_t>(chunk.data() + parts.security_end, plain)));
      body.insert(body.end(), seq.body.begin(), seq.body.end());
      // The fourth header byte is F on the final chunk; any other value means more chunks follow.
      if (chunk[3] == 'F') break;
    }
    return body;
  }

  std::pair<std::string, std::vector<std::uint8_t>> read_chunk() {
    // Reads the 8-byte header, then the rest up to the size in bytes 4 to 7, which includes the
    // header; a size of 56 means 48 more bytes. The first three bytes name the type, such as ACK,
    // MSG or ERR, and a failed read gives an empty type.
    std::vector<std::uint8_t> chunk(8);
    asio::error_code ec;
    ec = read_within(io_, socket_, asio::buffer(chunk));
    if (ec) return {"", {}};
    chunk.resize(tcp::get_u32(chunk.data() + 4));
    ec = read_within(io_, socket_, asio::buffer(chunk.data() + 8, chunk.size() - 8));
    if (ec) return {"", {}};
    return {std::string(reinterpret_cast<char*>(chunk.data()), 3), chunk};
  }

  // io_ must come before socket_, which is constructed from it.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  SecurityPolicy policy_;
  MessageSecurityMode mode_;
  ClientIdentity identity_;
  crypto::CertificatePtr server_;
  // NoneSecurity on None, RsaChannelSecurity otherwise.
  std::unique_ptr<tcp::ChannelSecurity> security_;
  tcp::RsaChannelSecurity* rsa_ = nullptr;
  tcp::SequenceCounter sequence_;
  std::uint32_t request_id_ = 0;
  std::uint32_t handle_ = 0;
  // Kept from create_session's request until the server's signature over it is checked.
  std::vector<std::uint8_t> client_nonce_;

  // The policy a password is encrypted with: the channel's, and on a None
  // channel the one the server's None endpoints name.
  SecurityPolicy password_policy() const {
    return policy_ == SecurityPolicy::None ? SecurityPolicy::Basic256Sha256 : policy_;
  }
};

// What a secured test server offers.
struct SecureOptions {
  // Whether the anonymous token id is offered on the endpoints.
  bool anonymous = true;
  // Passed to trust_client_certs; the certificate table shows that with it on, expired, weak or
  // wrongly used certificates are still refused.
  bool trust_clients = false;
  // Both entries have the same name; they become user1 and user2 and differ only in their
  // passwords.
  std::vector<std::pair<std::string, std::string>> users = {{"alice", "secret-1"},
                                                            {"alice", "secret-2"}};
  // Passed as the server's minimum token lifetime, in milliseconds.
  std::uint32_t min_token_lifetime_ms = 1000;
  // The first this many users have diagnostics access.
  std::size_t diagnostics_users = 0;
};

// A server with the five endpoints of the bridge and a store of its own.
class SecureServer {
 public:
  // temp_ is constructed before this body runs, so its folder can be the default PKI folder; a
  // folder passed in is used as it stands, with no key written into it.
  explicit SecureServer(SecureOptions o = {}, std::filesystem::path pki = {}) {
    pki_ = pki.empty() ? temp_.path : pki;
    if (pki.empty()) {
      // A key made once per test process: the server certifies it instead
      // of making a key of its own.
      std::filesystem::create_directories(pki_ / "private");
      const auto pem = crypto::private_key_pem(*crypto::testing::test_key(2048, 99));
      std::ofstream(pki_ / "private/private.pem", std::ios::binary)
          .write(reinterpret_cast<const char*>(pem.data()),
                 static_cast<std::streamsize>(pem.size()));
    }
    ServerBuilder b;
    b.application_uri("urn:test:server").host("127.0.0.1").threads(2);
    b.pki_dir(pki_).trust_client_certs(o.trust_clients);
    b.limits().min_token_lifetime_ms = o.min_token_lifetime_ms;
    b.limits().shutdown_flush_ms = 60000;
    std::vector<std::string> ids;
    // Every endpoint offers the same token ids: the anonymous one if enabled, then user1, user2
    // and so on, in the order of options.users.
    if (o.anonymous) ids.push_back(kAnonymousTokenId);
    for (std::size_t i = 0; i < o.users.size(); ++i) {
      const auto id = fmt::format("user{}", i + 1);
      // The first diagnostics_users entries get diagnostics access: with 1, user1 has it and user2
      // does not.
      b.add_user_token(id, UserToken{o.users[i].first, o.users[i].second, std::nullopt,
                                     i < o.diagnostics_users});
      ids.push_back(id);
    }
    using P = SecurityPolicy;
    using M = MessageSecurityMode;
    // One None endpoint and four secured ones, all on the same path.
    b.add_endpoint("none", Endpoint{"/", P::None, M::None, 0, ids});
    b.add_endpoint("b256-sign", Endpoint{"/", P::Basic256Sha256, M::Sign, 1, ids});
    b.add_endpoint("b256-se", Endpoint{"/", P::Basic256Sha256, M::SignAndEncrypt, 2, ids});
    b.add_endpoint("aes128", Endpoint{"/", P::Aes128Sha256RsaOaep, M::SignAndEncrypt, 3, ids});
    b.add_endpoint("aes256", Endpoint{"/", P::Aes256Sha256RsaPss, M::SignAndEncrypt, 4, ids});
    b.add_node_manager(std::make_shared<WhoAmI>());
    auto built = std::move(b).build();
    // A failed build throws the builder's message, which fails the test constructing the server.
    if (!built) throw std::runtime_error(built.error());
    // Port 0 lets the system choose a free port, which is read back for the clients.
    auto listener = TcpListener::bind("127.0.0.1", 0);
    port = listener->port();
    auto [server, handle] = std::move(*built);
    handle_ = std::make_unique<ServerHandle>(handle);
    server_ = std::make_unique<Server>(std::move(server));
    // The server runs on a thread of its own until the destructor cancels it; the lambda reaches
    // server_ through this.
    run_ = std::async(std::launch::async, [this, l = std::move(*listener)]() mutable {
      return server_->run(std::move(l));
    });
    // The server's own certificate is read from own/cert.der after the build; clients get it to
    // address their OPN and to check signatures.
    std::ifstream in(pki_ / "own/cert.der", std::ios::binary);
    const std::vector<std::uint8_t> der((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
    certificate = *crypto::load_certificate(der);
  }
  // Cancels through the handle, then waits, with get() rethrowing any exception from run. The
  // members are then destroyed in reverse order, temp_ last because it is declared first, so the
  // folder is removed only after the server is gone.
  ~SecureServer() {
    handle_->cancel();
    if (run_.valid()) run_.get();
  }

  // Each call makes a new connection; the default identity is ClientIdentity::make(), slot 1.
  SecureClient client(SecurityPolicy p, MessageSecurityMode m,
                      ClientIdentity id = ClientIdentity::make()) {
    return SecureClient(port, p, m, std::move(id), certificate);
  }
  // Puts a certificate into the trusted folder.
  void trust(const crypto::Certificate& c, const char* name = "client.der") {
    // With the default name, a second trust() call replaces the first file.
    std::ofstream out(pki_ / "trusted/certs" / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(c.der().data()),
              static_cast<std::streamsize>(c.der().size()));
  }
  const std::filesystem::path& pki() const { return pki_; }

  std::uint16_t port = 0;
  crypto::CertificatePtr certificate;

 private:
  // Declared first, so it is built before the constructor body uses it and destroyed after every
  // other member.
  TempDir temp_;
  std::filesystem::path pki_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ServerHandle> handle_;
  std::future<Result<RunOk>> run_;
};

}  // namespace opcua::testing
