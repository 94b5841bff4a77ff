#include <fmt/format.h>

#include <utility>

#include "opcua/encoding/services.h"
#include "opcua/log.h"
#include "opcua/status_codes.h"
#include "server/server_core.h"
#include "server/services.h"
#include "server/session_manager.h"
#include "transport/chunking.h"
#include "transport/rsa_security.h"

namespace opcua::server {
namespace {

using tcp::code::BadDecodingError;

// A client's certificate chain in the OPN header: at most 32 KiB and 8
// certificates.
constexpr std::size_t kMaxCertificateChain = 32768;
constexpr std::size_t kMaxChainLength = 8;

// The ERR reason of each refusal: a fixed short text per check, so that the
// reason never carries what the peer sent (nor tells a forger which of the
// decryption and the signature failed). `security` marks the refusals that
// count as security rejections in the server's diagnostics.
struct Refusal {
  std::uint32_t status;
  std::string_view reason;
  bool security;
};
constexpr Refusal kRefusals[] = {
    {tcp::code::BadDecodingError, "malformed message", false},
    {tcp::code::BadTcpMessageTypeInvalid, "unexpected message type", false},
    {tcp::code::BadTcpMessageTooLarge, "message too large", false},
    {tcp::code::BadTcpNotEnoughResources, "too many unfinished messages", false},
    {tcp::code::BadTcpSecureChannelUnknown, "unknown secure channel", false},
    {tcp::code::BadSecureChannelIdInvalid, "secure channel id invalid", false},
    {tcp::code::BadSecurityPolicyRejected, "security policy not offered", true},
    {status::BadSecurityModeRejected.code(), "security mode not offered", true},
    {status::BadCertificateInvalid.code(), "client certificate invalid", true},
    {status::BadCertificatePolicyCheckFailed.code(), "client certificate too weak", true},
    {status::BadCertificateTimeInvalid.code(), "client certificate expired or not yet valid", true},
    {status::BadCertificateIssuerTimeInvalid.code(), "issuer certificate expired or not yet valid",
     true},
    {status::BadCertificateUseNotAllowed.code(), "client certificate key usage not allowed", true},
    {status::BadCertificateIssuerUseNotAllowed.code(), "issuer may not sign certificates", true},
    {status::BadCertificateUntrusted.code(), "client certificate not trusted", true},
    {status::BadCertificateChainIncomplete.code(), "client certificate issuer unknown", true},
    {status::BadCertificateRevocationUnknown.code(), "client certificate revocation unknown", true},
    {status::BadCertificateIssuerRevocationUnknown.code(), "issuer revocation unknown", true},
    {status::BadCertificateRevoked.code(), "client certificate revoked", true},
    {status::BadCertificateIssuerRevoked.code(), "issuer certificate revoked", true},
    {tcp::code::BadSecurityChecksFailed, "security checks failed", true},
    {status::BadNonceInvalid.code(), "client nonce invalid", true},
    {tcp::code::BadSecureChannelTokenUnknown, "security token unknown or expired", true},
    {tcp::code::BadSequenceNumberInvalid, "sequence number invalid", true},
};

const Refusal* refusal_of(std::uint32_t status) {
  for (const auto& r : kRefusals) {
    if (r.status == status) return &r;
  }
  return nullptr;
}

// Texts of checks that share their status with others.
constexpr std::string_view kThumbprintMismatch = "receiver certificate thumbprint mismatch";
constexpr std::string_view kRenewalMismatch = "renewal changes the channel's security";

// Runs what it is given on the calling thread. A spawned request ends with
// a completion that asio would otherwise post to the loop, a hand-off for
// nothing; only that completion is bound to this executor.
struct InlineExecutor {
  asio::execution_context* context;

  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.always;
  }
  // Asked for by a post; running an empty completion at once is harmless.
  InlineExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept {
    return a.context == b.context;
  }
  friend bool operator!=(const InlineExecutor& a, const InlineExecutor& b) noexcept {
    return !(a == b);
  }
};

// The secure-channel side of one connection (OPC UA Part 6, 6.7). Chunks
// arrive on the connection's event loop; each request runs there as a
// coroutine of its own, so a request that waits (a slow device) never holds
// up the others, and responses are cut into chunks on that loop, in the
// order they are finished.
class SecureChannel final : public tcp::ChunkSink,
                            public std::enable_shared_from_this<SecureChannel> {
 public:
  SecureChannel(std::shared_ptr<ServerCore> core, std::weak_ptr<tcp::Connection> connection)
      : core_(std::move(core)), connection_(std::move(connection)) {}

  std::uint32_t on_chunk(tcp::Connection& connection, const tcp::Header& header,
                         std::span<std::uint8_t> chunk) override {
    reason_ = {};
    const auto status = receive(connection, header, chunk);
    if (status == 0) return 0;
    const auto* refusal = refusal_of(status);
    if (reason_.empty()) reason_ = refusal ? refusal->reason : "request refused";
    // A refused OPN is a refused OpenSecureChannel request; a chunk that
    // fails its signature or token is a refused request as well.
    if (refusal && refusal->security) {
      core_->diagnostics().security_rejected_requests++;
      core_->diagnostics().rejected_requests++;
    }
    return status;
  }

  std::string_view failure_reason() const override { return reason_; }

  void on_closed() override { core_->partial_budget().give(std::exchange(budgeted_, 0)); }
  bool message_pending() const override { return assembler_ && assembler_->pending(); }

 private:
  std::uint32_t receive(tcp::Connection& connection, const tcp::Header& header,
                        std::span<std::uint8_t> chunk) {
    if (!assembler_) {
      const auto& n = connection.negotiated();
      assembler_.emplace(n.max_request_size, n.max_request_chunks);
      send_limits_ = {n.send_buffer_size, n.max_response_size, n.max_response_chunks};
      channel_.endpoint_url = connection.endpoint_url();
      update_max_response_body();
    }
    const auto parsed = tcp::parse_chunk(chunk, header);
    if (const auto* status = std::get_if<std::uint32_t>(&parsed)) return *status;
    const auto& parts = std::get<tcp::ChunkParts>(parsed);

    if (header.type == tcp::MessageType::Open) {
      if (channel_.channel_id != 0 && parts.channel_id != channel_.channel_id) {
        return tcp::code::BadTcpSecureChannelUnknown;
      }
      if (const auto status = choose_security(parts.asymmetric); status != 0) return status;
    } else {
      if (channel_.channel_id == 0 || parts.channel_id != channel_.channel_id) {
        return tcp::code::BadTcpSecureChannelUnknown;
      }
      if (!token_valid(parts.token_id)) return tcp::code::BadSecureChannelTokenUnknown;
    }
    std::size_t plain = 0;
    if (const auto status =
            security_->unsecure(chunk.data(), chunk.size(), parts.security_end,
                                header.type == tcp::MessageType::Open, parts.token_id, plain);
        status != 0) {
      return status;
    }
    const auto sequenced = tcp::split_sequence(
        std::span<const std::uint8_t>(chunk.data() + parts.security_end, plain));
    if (const auto* status = std::get_if<std::uint32_t>(&sequenced)) return *status;
    const auto& seq = std::get<tcp::SequencedBody>(sequenced);
    if (!sequence_.accept(seq.sequence_number)) return tcp::code::BadSequenceNumberInvalid;
    if (header.type != tcp::MessageType::Open) token_used(parts.token_id);

    auto result = assembler_->add(header.chunk, seq.request_id, seq.body);
    if (const auto* status = std::get_if<std::uint32_t>(&result)) return *status;
    if (!budget_partial()) return tcp::code::BadTcpNotEnoughResources;
    auto* done = std::get_if<tcp::MessageAssembler::Complete>(&result);
    if (!done) return 0;

    switch (header.type) {
      case tcp::MessageType::Open:
        return open(connection, done->request_id,
                    std::vector<std::uint8_t>(done->body.begin(), done->body.end()));
      case tcp::MessageType::Close:
        log(LogLevel::Debug, "opcua::channel", "secure channel {} closed by the client",
            channel_.channel_id);
        connection.close();
        return 0;
      default:
        dispatch(connection, done->request_id, done->body, &done->owned);
        return 0;
    }
  }

  // Counts the half-received messages against the server's budget; false
  // when they do not fit, which ends this connection, the newest offender.
  bool budget_partial() {
    auto& budget = core_->partial_budget();
    const auto now = assembler_->buffered();
    if (now < budgeted_) {
      budget.give(budgeted_ - now);
    } else if (now > budgeted_ && !budget.take(now - budgeted_)) {
      return false;
    }
    budgeted_ = now;
    return true;
  }

  // A refusal whose ERR reason is more precise than its status's.
  std::uint32_t refuse(std::uint32_t status, std::string_view reason) {
    reason_ = reason;
    return status;
  }

  bool token_valid(std::uint32_t token_id) const {
    const auto now = std::chrono::steady_clock::now();
    if (token_id == token_id_) return now < token_expiry_;
    // The old token stays usable until the client switches, within its lifetime.
    return previous_token_ && *previous_token_ == token_id && now < previous_expiry_;
  }

  // After a chunk under `token_id` passed its checks: the first use of a
  // renewed token retires the old one, and our responses switch to the new
  // token at that moment (OPC UA Part 4, 5.5.2).
  void token_used(std::uint32_t token_id) {
    if (token_id == token_id_ && previous_token_) retire_previous();
  }

  void retire_previous() {
    security_->forget(*previous_token_);
    previous_token_.reset();
    security_->send_with(token_id_);
    send_token_ = token_id_;
  }

  void update_max_response_body() {
    channel_.max_response_body =
        tcp::max_body_size(send_limits_, tcp::encode_symmetric_header(0, 0).size(), *security_);
    shared_channel_.reset();
  }

  // The first OPN chooses the channel's security; a renewal must keep it.
  // Every check of the client certificate runs before any private-key work.
  std::uint32_t choose_security(const tcp::AsymmetricHeader& h) {
    if (h.policy_uri.size() > 255) return tcp::code::BadSecurityPolicyRejected;
    if (chosen_) {
      // A renewal, or a further chunk of the first OPN: the same policy and
      // certificate, and still addressed to our certificate (OPC UA Part 6,
      // 6.7.2.3).
      const bool same_certificate =
          rsa_ ? h.sender_certificate == rsa_->peer()->der() : h.sender_certificate.empty();
      if (h.policy_uri != security_->policy_uri() || !same_certificate) {
        return refuse(tcp::code::BadSecurityChecksFailed, kRenewalMismatch);
      }
      if (rsa_ && !crypto::equal_constant_time(h.receiver_thumbprint,
                                               core_->own_certificate()->certificate->thumbprint)) {
        return refuse(status::BadCertificateInvalid.code(), kThumbprintMismatch);
      }
      return 0;
    }
    if (h.policy_uri == tcp::kSecurityPolicyNone) {
      chosen_ = true;
      return 0;
    }
    const auto* info = crypto::policy_by_uri(h.policy_uri);
    if (!info || !core_->offers_policy(info->policy)) return tcp::code::BadSecurityPolicyRejected;
    const auto* own = core_->own_certificate();
    if (!own) {
      log(LogLevel::Warn, "opcua::channel",
          "a secured channel was refused: the server has no certificate");
      return tcp::code::BadSecurityPolicyRejected;
    }
    if (h.certificate_null || h.sender_certificate.empty() ||
        h.sender_certificate.size() > kMaxCertificateChain) {
      return status::BadCertificateInvalid.code();
    }
    auto chain = core_->pki().parse_chain(h.sender_certificate);
    if (!chain || chain->size() > kMaxChainLength) return status::BadCertificateInvalid.code();
    if (!crypto::equal_constant_time(h.receiver_thumbprint, own->certificate->thumbprint)) {
      return refuse(status::BadCertificateInvalid.code(), kThumbprintMismatch);
    }
    std::string cause;
    const auto status = core_->pki().check_client(
        *chain, *info, core_->settings().trust_client_certs, crypto::Clock::now(), &cause);
    if (status != 0) {
      log(LogLevel::Warn, "opcua::channel", "the client certificate {} was refused with {}: {}",
          crypto::printable(chain->front()->subject), StatusCode(status).name(), cause);
      return status;
    }
    auto security = std::make_unique<tcp::RsaChannelSecurity>(
        *info, MessageSecurityMode::SignAndEncrypt, tcp::RsaChannelSecurity::Role::Server, own->key,
        chain->front());
    rsa_ = security.get();
    security_ = std::move(security);
    chosen_ = true;
    update_max_response_body();
    return 0;
  }

  // The mode the OPN asks for must be offered with the channel's policy.
  bool mode_offered(MessageSecurityMode mode) const {
    if (!rsa_) return mode == MessageSecurityMode::None;
    if (mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt)
      return false;
    for (const auto& [id, e] : core_->settings().endpoints) {
      if (e.policy == rsa_->policy().policy && e.mode == mode) return true;
    }
    return false;
  }

  std::uint32_t open(tcp::Connection& connection, std::uint32_t request_id,
                     const std::vector<std::uint8_t>& body) {
    DecodedMessage message;
    DecodeLimits limits;
    if (decode_message(body, message, limits) != status::Good) return BadDecodingError;
    const auto* request = message.get<OpenSecureChannelRequest>();
    if (!request) return tcp::code::BadTcpMessageTypeInvalid;
    const auto& limits_cfg = core_->settings().limits;
    const bool renew = request->request_type == SecurityTokenRequestType::Renew;
    if (renew && channel_.channel_id == 0) return tcp::code::BadSecureChannelIdInvalid;
    if (!renew && channel_.channel_id != 0) return tcp::code::BadSecureChannelIdInvalid;
    if (renew && request->security_mode != channel_.mode) {
      return refuse(tcp::code::BadSecurityChecksFailed, kRenewalMismatch);
    }
    if (!renew && !mode_offered(request->security_mode)) {
      return status::BadSecurityModeRejected.code();
    }
    ByteString server_nonce(std::vector<std::uint8_t>{});
    if (rsa_) {
      if (request->client_nonce.size() != rsa_->policy().nonce_size)
        return status::BadNonceInvalid.code();
      server_nonce = random_bytes(rsa_->policy().nonce_size);
    }
    if (!renew) {
      channel_.channel_id = core_->next_channel_id();
      connection.set_channel_id(channel_.channel_id);
      channel_.policy_uri = std::string(security_->policy_uri());
      channel_.policy_name = std::string(security_->short_name());
      channel_.mode = request->security_mode;
      if (rsa_) {
        rsa_->set_mode(request->security_mode);
        channel_.client_certificate = rsa_->peer();
        update_max_response_body();
      }
      shared_channel_.reset();
    } else {
      // A second renewal before the client used the first drops the oldest.
      if (previous_token_) retire_previous();
      previous_token_ = token_id_;
      previous_expiry_ = token_expiry_;
      previous_end_ = token_end_;
    }
    const auto lifetime =
        std::clamp(request->requested_lifetime == 0 ? limits_cfg.max_token_lifetime_ms
                                                    : request->requested_lifetime,
                   limits_cfg.min_token_lifetime_ms, limits_cfg.max_token_lifetime_ms);
    token_id_ = next_token_++;
    security_->install_token(token_id_, request->client_nonce.bytes(), server_nonce.bytes());
    if (!renew) send_token_ = token_id_;
    // Clients renew at 75 % of the lifetime; a quarter more is the grace the
    // standard allows before the token counts as expired.
    const auto now = std::chrono::steady_clock::now();
    token_end_ = now + std::chrono::milliseconds(lifetime);
    token_expiry_ = now + std::chrono::milliseconds(lifetime + lifetime / 4);

    OpenSecureChannelResponse response;
    response.response_header.timestamp = DateTime::now();
    response.response_header.request_handle = request->request_header.request_handle;
    response.server_protocol_version = 0;
    response.security_token = {channel_.channel_id, token_id_, DateTime::now(), lifetime};
    response.server_nonce = server_nonce;
    Encoder e;
    encode_message(e, response);
    tcp::AsymmetricHeader header;
    header.policy_uri = std::string(security_->policy_uri());
    if (rsa_) {
      header.sender_certificate = core_->own_certificate()->certificate->der();
      const auto& thumb = rsa_->peer()->thumbprint;
      header.receiver_thumbprint.assign(thumb.begin(), thumb.end());
    }
    std::vector<std::uint8_t> out;
    const auto status = tcp::append_chunks(
        out, tcp::MessageType::Open, tcp::encode_asymmetric_header(channel_.channel_id, header),
        request_id, e.bytes(), send_limits_, send_sequence_, *security_);
    if (status != 0) return status;
    connection.send(std::move(out));
    // A channel whose token runs out unrenewed is abandoned (OPC UA Part 6,
    // 6.7.1): it is closed rather than kept for ever.
    connection.set_deadline(std::chrono::milliseconds(lifetime + lifetime / 4),
                            "security token expired without renewal");
    log(LogLevel::Debug, "opcua::channel", "secure channel {} {} with token {} for {} ms",
        channel_.channel_id, renew ? "renewed" : "opened", token_id_, lifetime);
    return 0;
  }

  // On the connection's loop (`connection` is the channel's own). `body` is
  // in the receive buffer, or in `owned` when it came in several chunks: it
  // is decoded here, before the request can wait (a Read may take `owned`).
  void dispatch(tcp::Connection& connection, std::uint32_t request_id,
                std::span<const std::uint8_t> body, std::vector<std::uint8_t>* owned) {
    // The requests of the channel share what they know of it.
    if (!shared_channel_) shared_channel_ = std::make_shared<const ChannelInfo>(channel_);
    std::optional<asio::awaitable<std::vector<std::uint8_t>>> request;
    try {
      auto answer = handle_request(core_, shared_channel_, memo_, body, owned);
      if (auto* response = std::get_if<std::vector<std::uint8_t>>(&answer)) {
        // Answered without waiting (a Read of values at hand, a failure):
        // written before the next chunk is read, with no coroutine.
        send_response(connection, request_id, *response);
        give_back_response_buffer(std::move(*response));
        return;
      }
      request.emplace(std::move(std::get<1>(answer)));
    } catch (const std::exception& e) {
      log(LogLevel::Error, "opcua::channel", "a request failed unexpectedly: {}", e.what());
      return;
    } catch (...) {
      log(LogLevel::Error, "opcua::channel", "a request failed unexpectedly");
      return;
    }
    // A request that may wait runs on the connection's loop as a coroutine
    // of its own, so that requests of one channel run side by side. The
    // spawn starts it at once on this thread: one that suspends leaves the
    // loop to the next request and resumes on the same loop.
    // The response goes out from the request's completion, run where the
    // request ends (`respond` moves it to the loop if that is elsewhere);
    // `tracked` is released once it is queued on the connection.
    const auto pool = connection.executor();
    asio::co_spawn(pool, std::move(*request),
                   asio::bind_executor(
                       InlineExecutor{&asio::query(pool, asio::execution::context)},
                       [self = shared_from_this(), request_id, tracked = core_->track_request()](
                           std::exception_ptr failure, std::vector<std::uint8_t> response) mutable {
                         if (failure) {
                           try {
                             std::rethrow_exception(failure);
                           } catch (const std::exception& e) {
                             log(LogLevel::Error, "opcua::channel",
                                 "a request failed unexpectedly: {}", e.what());
                           } catch (...) {
                             log(LogLevel::Error, "opcua::channel",
                                 "a request failed unexpectedly");
                           }
                           return;
                         }
                         self->respond(request_id, std::move(response), std::move(tracked));
                       }));
  }

  void respond(std::uint32_t request_id, std::vector<std::uint8_t> response,
               ServerCore::InFlight tracked) {
    auto connection = connection_.lock();
    if (!connection) return;
    if (connection->on_loop()) {
      send_response(*connection, request_id, response);
      give_back_response_buffer(std::move(response));
      return;
    }
    asio::post(connection->executor(),
               [self = shared_from_this(), connection, request_id, response = std::move(response),
                tracked = std::move(tracked)]() mutable {
                 self->send_response(*connection, request_id, response);
                 give_back_response_buffer(std::move(response));
               });
  }

  // On the loop: cuts the response into chunks and writes them. The chunks
  // go into the channel's scratch buffer, written from there at once: a
  // response costs no buffer of its own unless the socket is backed up.
  void send_response(tcp::Connection& connection, std::uint32_t request_id,
                     const std::vector<std::uint8_t>& response) {
    auto& out = out_;
    out.clear();
    // The old token secures our messages until the client used the new one
    // or the old one's lifetime is over (OPC UA Part 4, 5.5.2). The quarter
    // of grace after that is for receiving only: a client drops the old keys
    // once it is past, and a response sent near its end would reach it late.
    if (previous_token_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= previous_expiry_) {
        retire_previous();
      } else if (now >= previous_end_ && send_token_ != token_id_) {
        security_->send_with(token_id_);
        send_token_ = token_id_;
      }
    }
    const auto header = tcp::encode_symmetric_header(channel_.channel_id, send_token_);
    auto status = tcp::append_chunks(out, tcp::MessageType::Message, header, request_id, response,
                                     send_limits_, send_sequence_, *security_);
    if (status != 0) {
      // Too large for the client: answer with a fault instead.
      out.clear();
      ServiceFault fault;
      fault.response_header.timestamp = DateTime::now();
      fault.response_header.service_result = StatusCode(status);
      Encoder e;
      encode_message(e, fault);
      status = tcp::append_chunks(out, tcp::MessageType::Message, header, request_id, e.bytes(),
                                  send_limits_, send_sequence_, *security_);
      if (status != 0) {
        connection.fail(status, "cannot send a response");
        return;
      }
    }
    connection.send_here(out);
    // A buffer grown for a large response is not kept for an idle channel.
    if (out.capacity() > kScratchKept) std::vector<std::uint8_t>().swap(out);
  }

  std::shared_ptr<ServerCore> core_;
  std::weak_ptr<tcp::Connection> connection_;
  ChannelInfo channel_;
  // `channel_` as the requests see it; made again after a change.
  std::shared_ptr<const ChannelInfo> shared_channel_;
  ChannelMemo memo_;
  std::unique_ptr<tcp::ChannelSecurity> security_ = std::make_unique<tcp::NoneSecurity>();
  tcp::RsaChannelSecurity* rsa_ = nullptr;  // security_, when a policy other than None
  bool chosen_ = false;
  std::string_view reason_;  // of the last refused chunk; always a literal
  tcp::SequenceCheck sequence_;
  tcp::SequenceCounter send_sequence_;
  std::optional<tcp::MessageAssembler> assembler_;
  std::size_t budgeted_ = 0;  // of the server's partial-message budget
  tcp::SendLimits send_limits_;
  // Where responses are cut into chunks (see `send_response`).
  static constexpr std::size_t kScratchKept = 4096;
  std::vector<std::uint8_t> out_;
  std::uint32_t token_id_ = 0;
  std::uint32_t send_token_ = 0;
  std::uint32_t next_token_ = 1;
  std::chrono::steady_clock::time_point token_end_;     // its lifetime
  std::chrono::steady_clock::time_point token_expiry_;  // lifetime and grace
  std::optional<std::uint32_t> previous_token_;
  std::chrono::steady_clock::time_point previous_end_;
  std::chrono::steady_clock::time_point previous_expiry_;
};

}  // namespace

std::shared_ptr<tcp::ChunkSink> make_channel(std::shared_ptr<ServerCore> core,
                                             std::shared_ptr<tcp::Connection> connection) {
  return std::make_shared<SecureChannel>(std::move(core), connection);
}

}  // namespace opcua::server
