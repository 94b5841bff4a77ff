#pragma once

// Building and running the OPC UA server: a builder that collects every
// setting, a build step that checks the configuration, a server that runs on
// a TCP listener its caller has bound, and a handle that cancels it from any
// thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "opcua/constants.h"
#include "opcua/datetime.h"
#include "opcua/encoding/services.h"
#include "opcua/node_manager.h"
#include "opcua/result.h"
#include "opcua/subscription.h"

namespace opcua {

// The identifier of the anonymous user token.
inline constexpr const char* kAnonymousTokenId = "ANONYMOUS";

struct UserToken {
  std::string user_name;
  std::string password;
  std::optional<std::vector<std::uint8_t>> certificate;
  bool diagnostics_access = false;
};

enum class SecurityPolicy { None, Basic256Sha256, Aes128Sha256RsaOaep, Aes256Sha256RsaPss };

// "None", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss".
std::string_view security_policy_name(SecurityPolicy policy);
std::string security_policy_uri(SecurityPolicy policy);

struct Endpoint {
  std::string path = "/";
  SecurityPolicy policy = SecurityPolicy::None;
  MessageSecurityMode mode = MessageSecurityMode::None;
  std::uint8_t security_level = 0;
  std::vector<std::string> user_token_ids;
};

// Limits of the stack. The 64-bit settings are clamped to 4294967295 where
// the protocol carries them as UInt32.
struct ServerLimits {
  std::uint64_t max_message_size = 16777216;
  std::uint64_t max_chunk_count = 256;
  std::uint64_t max_array_length = 65535;
  std::uint64_t max_string_length = 65535;
  std::uint64_t max_byte_string_length = 16777216;

  // Operation and subscription limits; 0 means "no limit".
  std::uint64_t max_nodes_per_read = 10000;
  std::uint64_t max_nodes_per_browse = 1000;
  std::uint64_t max_monitored_items_per_call = 1000;
  std::uint64_t max_monitored_items_per_sub = 100000;
  std::uint64_t max_subscriptions_per_session = 10;
  // Server-wide: every session's subscriptions, and their monitored items.
  std::uint64_t max_subscriptions = 1000;
  std::uint64_t max_monitored_items = 1000000;
  // A subscription's lifetime (lifetime count × publishing interval) is
  // revised down to this (milliseconds): a subscription nobody publishes
  // for must not outlive its use by days.
  double max_subscription_lifetime_ms = 3600000;
  std::uint64_t max_notifications_per_publish = 0;
  std::uint64_t max_pending_publish_requests = 20;

  std::uint64_t max_nodes_per_write = 10000;
  std::uint64_t max_nodes_per_method_call = 1000;
  std::uint64_t max_nodes_per_register_nodes = 10000;
  std::uint64_t max_nodes_per_translate = 1000;

  // Resources. N sessions need N + 1 connections (one to create the next
  // session on), so the connection limit is kept above the session limit.
  // At the limit the oldest connection without an activated session makes
  // room for a newcomer; at the session limit, the oldest session that is
  // not activated.
  std::uint64_t max_connections = 1100;
  std::uint64_t max_sessions = 1000;
  std::uint64_t max_channels_per_connection = 1;
  std::uint64_t max_continuation_points_per_session = 10;
  // What all connections together may hold of requests still arriving
  // (beyond it the connection that asks for more ends with
  // BadTcpNotEnoughResources) and of responses their peers have not read
  // yet (beyond it the connection that adds more is closed); 0: no limit.
  std::uint64_t max_partial_message_bytes = 128ull << 20;
  std::uint64_t max_queued_response_bytes = 256ull << 20;
  std::uint32_t send_buffer_size = 65535;
  std::uint32_t receive_buffer_size = 65535;
  // For the Hello, and after it for the OpenSecureChannel.
  std::uint32_t hello_timeout_ms = 10000;
  // New connections that keep the accepting thread until their secure
  // channel is open, instead of moving to their own thread after the Hello:
  // handshakes done back to back on one busy thread cost less CPU than
  // each waking a thread of its own. Bounded, since that thread also
  // accepts and runs the publishing clock: a burst of reconnecting clients
  // delays it by at most this many handshakes' private-key work (about
  // 1 ms each with 2048-bit keys, 6 ms with 4096); 0: none. Four keep a
  // handful of clients that reconnect together on the one thread.
  std::uint32_t accept_loop_handshakes = 4;
  // For the rest of a chunk, and for the next chunk of a message, once part
  // of it has come.
  std::uint32_t chunk_timeout_ms = 10000;
  // A session not activated within this time is closed.
  std::uint32_t session_activation_timeout_ms = 10000;
  // Session time-outs are revised into this range (milliseconds); a
  // requested time-out of 0, below 0 or NaN gets the default.
  double min_session_timeout_ms = 10000;
  double max_session_timeout_ms = 3600000;
  double default_session_timeout_ms = 60000;
  // Secure-channel token lifetimes are revised into this range.
  std::uint32_t min_token_lifetime_ms = 10000;
  std::uint32_t max_token_lifetime_ms = 3600000;
  // On shutdown, how long the answers to parked requests (the subscriptions'
  // last status change) may take to be written before connections close.
  std::uint32_t shutdown_flush_ms = 2000;
  // Refused client certificates kept in the store's rejected folder; the
  // oldest go first.
  std::size_t max_rejected_certificates = 100;
};

// How the application's configuration names the settings of two limits,
// for the warning about monitored items they refused; an empty name says
// that no setting changes the limit.
struct LimitKeys {
  std::string max_monitored_items_per_sub = "max_monitored_items_per_sub";
  std::string max_monitored_items = "max_monitored_items";
};

// Clamps a 64-bit setting to the UInt32 the protocol carries.
constexpr std::uint32_t clamp_u32(std::uint64_t value) {
  return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// A TCP socket bound and listening, made by the caller and handed to
// `Server::run`.
class TcpListener {
 public:
  static Result<TcpListener> bind(const std::string& address, std::uint16_t port);
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  std::uint16_t port() const { return port_; }
  bool is_v6() const { return v6_; }
  // Gives the native socket up to the caller.
  std::intptr_t release();

 private:
  TcpListener(std::intptr_t socket, std::uint16_t port, bool v6)
      : socket_(socket), port_(port), v6_(v6) {}
  std::intptr_t socket_ = -1;
  std::uint16_t port_ = 0;
  bool v6_ = false;
};

namespace server {
class ServerCore;
}

// Cancels the server and looks things up in it; cheap to copy, usable from
// any thread, before, during and after the run.
class ServerHandle {
 public:
  // Idempotent; before the run starts it makes the run end at once.
  void cancel() const;
  bool cancelled() const;
  std::optional<std::uint16_t> namespace_index(std::string_view uri) const;
  // Where values changed outside the server go to its monitored items.
  SubscriptionCache subscription_cache() const;

 private:
  friend class ServerBuilder;
  friend class Server;
  explicit ServerHandle(std::shared_ptr<server::ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<server::ServerCore> core_;
};

struct RunOk {};

class Server {
 public:
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // Serves on the listener with a pool of threads until cancelled (success)
  // or until the server fails (its error text). Runs once.
  Result<RunOk> run(TcpListener listener);
  ServerHandle handle() const;

 private:
  friend class ServerBuilder;
  explicit Server(std::shared_ptr<server::ServerCore> core);
  std::shared_ptr<server::ServerCore> core_;
};

class ServerBuilder {
 public:
  // Starts with every default and the stack's own node managers.
  ServerBuilder();
  ~ServerBuilder();
  ServerBuilder(ServerBuilder&&) noexcept;
  ServerBuilder& operator=(ServerBuilder&&) noexcept;

  ServerBuilder& application_name(std::string name);
  ServerBuilder& application_uri(std::string uri);
  ServerBuilder& product_uri(std::string uri);
  ServerBuilder& build_info(BuildInfo info);
  ServerBuilder& locale_ids(std::vector<std::string> locales);
  // The host name and port that make up the endpoint URLs reported to
  // clients; the listener's address is the caller's business.
  ServerBuilder& host(std::string host);
  ServerBuilder& port(std::uint16_t port);
  ServerBuilder& discovery_urls(std::vector<std::string> urls);
  ServerBuilder& pki_dir(std::filesystem::path dir);
  ServerBuilder& create_self_signed_certificate(bool create);
  ServerBuilder& certificate_path(std::filesystem::path path);
  ServerBuilder& private_key_path(std::filesystem::path path);
  ServerBuilder& trust_client_certs(bool trust);
  ServerBuilder& diagnostics(bool enabled);
  ServerBuilder& limits(ServerLimits limits);
  ServerLimits& limits();
  ServerBuilder& limit_keys(LimitKeys keys);
  ServerBuilder& threads(std::size_t count);  // 0: the hardware concurrency
  // Sets the process's allocator policy (glibc) so that the blocks of large
  // requests stay in the heap between requests instead of going back to the
  // kernel each time: faster large Reads and Publishes, at the price of
  // memory kept after bursts. It changes malloc for the whole process, so it
  // is off unless the application asks for it. No effect elsewhere.
  ServerBuilder& tune_allocator(bool enabled);
  // Added after the stack's own managers, in order.
  ServerBuilder& add_node_manager(std::unique_ptr<NodeManagerBuilder> builder);
  ServerBuilder& add_node_manager(std::shared_ptr<NodeManager> manager);
  ServerBuilder& add_user_token(std::string id, UserToken token);
  // An identifier added again replaces the earlier endpoint; the first
  // identifier added is the default endpoint.
  ServerBuilder& add_endpoint(std::string id, Endpoint endpoint);
  // The endpoint URL "opc.tcp://host:port/path" of an endpoint path.
  std::string endpoint_url(const std::string& path) const;

  // Checks the whole configuration and builds the server and its handle.
  Result<std::pair<Server, ServerHandle>> build() &&;

 private:
  struct Settings;
  std::unique_ptr<Settings> settings_;
};

}  // namespace opcua
