#pragma once

// The server's sessions: creation with unique ids, lookup by authentication
// token, activation, time-out and the per-session continuation points.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/crypto.h"
#include "opcua/constants.h"
#include "opcua/encoding/services.h"
#include "opcua/node_manager.h"
#include "server/browse_engine.h"

namespace opcua::server {

// The services a session's diagnostics count one by one, in the order of
// their counters in SessionDiagnosticsDataType (OPC UA Part 5, 12.10).
enum class CountedService : std::uint8_t {
  Read,
  HistoryRead,
  Write,
  HistoryUpdate,
  Call,
  CreateMonitoredItems,
  ModifyMonitoredItems,
  SetMonitoringMode,
  SetTriggering,
  DeleteMonitoredItems,
  CreateSubscription,
  ModifySubscription,
  SetPublishingMode,
  Publish,
  Republish,
  TransferSubscriptions,
  DeleteSubscriptions,
  AddNodes,
  AddReferences,
  DeleteNodes,
  DeleteReferences,
  Browse,
  BrowseNext,
  TranslateBrowsePathsToNodeIds,
  QueryFirst,
  QueryNext,
  RegisterNodes,
  UnregisterNodes,
};
inline constexpr std::size_t kCountedServices =
    static_cast<std::size_t>(CountedService::UnregisterNodes) + 1;

// Requests of one kind and those of them answered with a ServiceFault.
// Counted from any thread without a lock; exact enough for diagnostics.
struct ServiceCounter {
  std::atomic<std::uint32_t> total{0};
  std::atomic<std::uint32_t> errors{0};
  void count(bool error) {
    total.fetch_add(1, std::memory_order_relaxed);
    if (error) errors.fetch_add(1, std::memory_order_relaxed);
  }
};

struct SessionEntry {
  SessionEntry(std::uint32_t id, std::size_t continuation_limit)
      : session(std::make_shared<Session>(id)), continuation_points(continuation_limit) {}

  std::shared_ptr<Session> session;
  const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  // For the session's diagnostics.
  const std::chrono::system_clock::time_point connected = std::chrono::system_clock::now();
  ServiceCounter requests;  // every request that reached the session
  // Requests refused because the session or its user may not make them.
  std::atomic<std::uint32_t> unauthorized_requests{0};
  std::array<ServiceCounter, kCountedServices> services;
  NodeId session_node_id;
  NodeId authentication_token;
  std::uint32_t id() const { return session->id(); }
  // Set when the manager drops it (closed, timed out, made room): a lookup
  // that remembered it then finds it no more.
  std::atomic<bool> removed{false};

  // Guarded by `mutex`.
  std::mutex mutex;
  bool activated = false;
  std::string user_token_id;
  std::uint32_t channel_id = 0;
  ByteString server_nonce;
  std::string endpoint_id;
  // The channel security the session was made or last activated on.
  crypto::CertificatePtr client_certificate;
  MessageSecurityMode mode = MessageSecurityMode::None;
  std::string security_policy_uri;
  ApplicationDescription client_description;
  std::uint32_t max_response_message_size = 0;  // as the client asked; 0: no limit
  std::vector<String> locale_ids;               // of the last activation

  ContinuationStore continuation_points;
};

// An opaque authentication token as it stands in a request, not copied
// out of it.
struct OpaqueToken {
  std::uint16_t namespace_index = 0;
  std::span<const std::uint8_t> bytes;
};

class SessionManager {
 public:
  SessionManager(std::size_t max_sessions, std::size_t continuation_limit,
                 std::chrono::milliseconds activation_timeout = std::chrono::seconds(10))
      : max_sessions_(max_sessions),
        continuation_limit_(continuation_limit),
        activation_timeout_(activation_timeout) {}

  // A new session. At the maximum the oldest session that is not activated
  // makes room (OPC UA Part 4, 5.6.2); null when every one is activated.
  std::shared_ptr<SessionEntry> create(std::chrono::milliseconds timeout);
  std::shared_ptr<SessionEntry> find(const NodeId& authentication_token) const;
  std::shared_ptr<SessionEntry> find(const OpaqueToken& authentication_token) const;
  // The same, trying `recent` (what its caller found last) first, without
  // the manager's lock: a channel's requests mostly carry one token.
  // `recent` becomes what was found.
  std::shared_ptr<SessionEntry> find(const OpaqueToken& authentication_token,
                                     std::weak_ptr<SessionEntry>& recent) const;
  std::shared_ptr<SessionEntry> find_by_id(std::uint32_t id) const;
  // Removes the session; false when it was not there.
  bool remove(const NodeId& authentication_token);
  // Removes and returns every session whose time-out has passed, and those
  // not activated within the activation time-out.
  std::vector<std::shared_ptr<SessionEntry>> remove_expired(
      std::chrono::steady_clock::time_point now);
  // The ids of the sessions there are; `next` is set to the id the next
  // session will get (ids only count up).
  std::vector<std::uint32_t> ids(std::uint32_t& next) const;
  // The channels that carry an activated session.
  std::vector<std::uint32_t> activated_channels() const;
  std::vector<std::shared_ptr<SessionEntry>> remove_all();
  // Every session there is, in the order of their ids.
  std::vector<std::shared_ptr<SessionEntry>> all() const;
  std::size_t count() const;

 private:
  std::size_t max_sessions_;
  std::size_t continuation_limit_;
  std::chrono::milliseconds activation_timeout_;
  mutable std::mutex mutex_;
  std::uint32_t next_id_ = 1;
  // A token is looked up as it stands in a request as well.
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(const NodeId& token) const noexcept;
    std::size_t operator()(const OpaqueToken& token) const noexcept;
  };
  struct TokenEqual {
    using is_transparent = void;
    bool operator()(const NodeId& a, const NodeId& b) const { return a == b; }
    bool operator()(const OpaqueToken& a, const NodeId& b) const;
    bool operator()(const NodeId& a, const OpaqueToken& b) const { return (*this)(b, a); }
  };
  std::unordered_map<NodeId, std::shared_ptr<SessionEntry>, TokenHash, TokenEqual> by_token_;
};

// Random bytes from the system's cryptographic generator.
ByteString random_bytes(std::size_t count);

}  // namespace opcua::server
