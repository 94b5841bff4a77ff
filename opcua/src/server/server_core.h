#pragma once

// The server's shared state: settings, address-space records, node managers,
// sessions and the run on a listener. Handles, connections and requests hold
// it by shared pointer.

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "crypto/pki_store.h"
#include "encoding/diagnostics_types.h"
#include "opcua/server.h"
#include "opcua/subscription.h"
#include "server/browse_engine.h"
#include "transport/connection.h"

namespace opcua::subscription {
class SubscriptionService;
}

namespace opcua::server {

class SessionManager;
class ServerCore;

struct Settings {
  std::string application_name = "opcua server";
  std::string application_uri = "urn:opcua:server";
  std::string product_uri = "urn:opcua";
  BuildInfo build_info;
  std::vector<std::string> locale_ids{"en"};
  std::string host = "localhost";
  std::uint16_t port = 4840;
  std::vector<std::string> discovery_urls;
  std::filesystem::path pki_dir = "pki";
  bool create_self_signed = true;
  std::filesystem::path certificate_path = "own/cert.der";
  std::filesystem::path private_key_path = "private/private.pem";
  bool trust_client_certs = false;
  bool diagnostics = true;
  ServerLimits limits;
  LimitKeys limit_keys;
  std::size_t threads = 0;
  bool tune_allocator = false;
  std::vector<std::unique_ptr<NodeManagerBuilder>> manager_builders;
  std::vector<std::pair<std::string, UserToken>> user_tokens;
  std::vector<std::pair<std::string, Endpoint>> endpoints;  // the first is the default

  std::string endpoint_url(const std::string& path) const;
};

// Counters of the ServerDiagnosticsSummary.
struct Diagnostics {
  std::atomic<std::uint32_t> cumulated_sessions{0};
  std::atomic<std::uint32_t> security_rejected_sessions{0};
  std::atomic<std::uint32_t> rejected_sessions{0};
  std::atomic<std::uint32_t> session_timeouts{0};
  std::atomic<std::uint32_t> session_aborts{0};
  std::atomic<std::uint32_t> security_rejected_requests{0};
  std::atomic<std::uint32_t> rejected_requests{0};
};

// Tells from what the housekeeping reclaims at each look (connections
// closed, sessions timed out; or monitored items created and deleted) when
// a mass has ended: at the `quiet`th look in a row with none after a run of
// looks that counted at least `mass` together. Peers or items that come and
// go now and then, with quiet looks between, never make one.
class ReclaimWatch {
 public:
  static constexpr std::size_t kMass = 100;  // peers
  explicit ReclaimWatch(std::size_t mass = kMass, std::size_t quiet = 1)
      : mass_(mass), quiet_(quiet) {}
  bool ended_wave(std::size_t reclaimed) {
    if (reclaimed != 0) {
      wave_ += reclaimed;
      quiet_looks_ = 0;
      return false;
    }
    if (wave_ == 0 || ++quiet_looks_ < quiet_) return false;
    quiet_looks_ = 0;
    return std::exchange(wave_, 0) >= mass_;
  }

 private:
  std::size_t mass_;
  std::size_t quiet_;
  std::size_t wave_ = 0;
  std::size_t quiet_looks_ = 0;
};

// Makes the secure-channel side of a new connection.
std::shared_ptr<tcp::ChunkSink> make_channel(std::shared_ptr<ServerCore> core,
                                             std::shared_ptr<tcp::Connection> connection);

class ServerCore : public ServerView, public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(Settings settings);
  ~ServerCore() override;

  // Builds the managers; an error text when the configuration is refused.
  std::string initialise();

  const Settings& settings() const { return settings_; }
  const ManagerList& managers() const { return managers_; }
  SessionManager& sessions() { return *sessions_; }
  Diagnostics& diagnostics() { return diagnostics_; }
  NamespaceTable& namespace_table() { return namespaces_; }
  TypeTree& types() { return types_; }
  std::chrono::system_clock::time_point start_time() const { return start_time_; }
  std::uint32_t next_channel_id() { return next_channel_id_++; }
  std::uint32_t max_u32(std::uint64_t v) const { return clamp_u32(v); }
  // The subscription services (made by `initialise`).
  subscription::SubscriptionService& subscriptions() { return *subscriptions_; }
  SubscriptionCache subscription_cache() const;
  // A request context of the server itself, for work no client asked for
  // (the publishing clock, ending the items of a timed-out session).
  RequestContext internal_context(std::uint32_t session_id = 0) const;

  // Counts a request from its arrival until its response is queued on the
  // connection (or dropped): held by the request's handlers, released when
  // the last holder goes. Keeps the server alive meanwhile.
  class InFlight {
   public:
    explicit InFlight(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {
      ++core_->requests_in_flight_;
    }
    InFlight(InFlight&&) noexcept = default;
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
      if (core_) --core_->requests_in_flight_;
    }

   private:
    std::shared_ptr<ServerCore> core_;
  };
  InFlight track_request() { return InFlight(shared_from_this()); }

  // The certificate store and the server's own certificate (null when it
  // is missing and could not be made: then only None channels work).
  crypto::PkiStore& pki() { return *pki_; }
  const crypto::OwnCertificate* own_certificate() const { return own_ ? &*own_ : nullptr; }
  // Whether a secured channel of this policy is offered by some endpoint.
  bool offers_policy(SecurityPolicy policy) const;
  // What half-received requests and unsent responses of all connections
  // together may hold.
  tcp::ByteBudget& partial_budget() { return *partial_budget_; }
  const std::shared_ptr<tcp::ByteBudget>& response_budget() const { return response_budget_; }

  // The first manager that claims the node, or null.
  NodeManager* owner_of(const NodeId& node) const;

  // ServerView
  const TypeTree& type_tree() const override { return types_; }
  const NamespaceTable& namespaces() const override { return namespaces_; }
  std::optional<SubscriptionCounts> try_subscription_counts(
      std::uint32_t session_id) const override;

  Result<RunOk> run(TcpListener listener);
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  bool running() const { return running_.load(); }
  // Connections listed (open, or closed since the housekeeping last looked).
  std::size_t listed_connections();
  // How often the server has handed free memory back after a mass reclaim.
  std::size_t memory_given_back() const { return memory_given_back_.load(); }

  // The live value of a dynamic namespace-0 variable, as the reading
  // request (null: the stack itself) may see it.
  std::optional<DataValue> dynamic_value(std::uint32_t id, const RequestContext* context = nullptr);
  // GetMonitoredItems and ResendData of the Server object.
  void call_server_method(const RequestContext& context, CallItem& item);

 private:
  std::string init_security();
  // `hello_on_accept`: the listener reports connections once their first
  // bytes came (see `run`); `no_delay_inherited`: accepted sockets come
  // with TCP_NODELAY set.
  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, bool hello_on_accept,
                                    bool no_delay_inherited);
  // The connection limit in force: kept above the session limit; 0: none.
  std::size_t connection_limit() const;
  // Lists a new connection, closing the oldest one without an activated
  // session when the server is full; false when there is none to close.
  bool admit(const std::shared_ptr<tcp::Connection>& connection);
  asio::awaitable<void> housekeeping();
  // Drops the closed connections from the list; how many went.
  std::size_t forget_closed_connections();
  // The subscription side (subscription/server_hooks.cpp).
  void init_subscriptions(std::size_t own_managers);
  std::optional<SubscriptionCounts> subscription_counts(std::uint32_t session_id) const;
  // Subscriptions now, since the start, and distinct publishing intervals.
  std::array<std::uint32_t, 3> subscription_summary() const;
  // The entries of SessionDiagnosticsArray and SubscriptionDiagnosticsArray.
  std::vector<SessionDiagnosticsDataType> session_diagnostics() const;
  std::vector<SubscriptionDiagnosticsDataType> subscription_diagnostics() const;
  // The entries of SessionSecurityDiagnosticsArray.
  std::vector<SessionSecurityDiagnosticsDataType> session_security_diagnostics() const;
  // Whether the reading session may see who is connected with which
  // certificate: a user with diagnostics access on an encrypted channel.
  bool may_read_security_diagnostics(const RequestContext* context) const;
  void start_subscription_clock(asio::io_context& io);
  asio::awaitable<void> end_session_subscriptions(std::uint32_t session_id);
  // Ends subscriptions whose session is gone (one created just as its
  // session timed out or closed).
  asio::awaitable<void> end_orphaned_subscriptions();
  void stop_subscriptions();
  void stop_everything();
  // Ends the subscriptions while the connections are still open, so that
  // clients hear of it, lets the answers be written for a bounded time,
  // then stops everything.
  asio::awaitable<void> drain_and_stop();
  bool all_written();

  Settings settings_;
  NamespaceTable namespaces_;
  TypeTree types_;
  ManagerList managers_;
  std::unique_ptr<SessionManager> sessions_;
  std::shared_ptr<crypto::PkiStore> pki_;
  std::optional<crypto::OwnCertificate> own_;
  std::shared_ptr<tcp::ByteBudget> partial_budget_;
  std::shared_ptr<tcp::ByteBudget> response_budget_;
  std::shared_ptr<subscription::SubscriptionService> subscriptions_;
  Diagnostics diagnostics_;
  std::chrono::system_clock::time_point start_time_ = std::chrono::system_clock::now();
  std::atomic<std::uint32_t> next_channel_id_{1};
  std::atomic<std::size_t> requests_in_flight_{0};
  std::atomic<std::size_t> memory_given_back_{0};

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> ran_{false};
  std::mutex run_mutex_;
  asio::io_context* io_ = nullptr;  // the first loop
  std::vector<std::unique_ptr<asio::io_context>>* loops_ = nullptr;
  asio::ip::tcp::acceptor* acceptor_ = nullptr;
  std::mutex connections_mutex_;
  std::vector<std::weak_ptr<tcp::Connection>> connections_;
};

}  // namespace opcua::server
