#pragma once

// The node manager of the bridge namespace. It keeps no node table: node ids
// are parsed on each call (node_ref.h), the bridge's own nodes (root, alias
// folders, diagnostics, sessions) are answered from shared records, and all
// DA work goes to the DA worker through its request queue, awaited without
// blocking a thread and under a time-out (`ask_worker`). Besides the
// services it keeps the table of UA sessions that the sessions folder shows.
//
// Locks, none held while waiting for the worker: the browse cache's
// read-write lock, the session table's read-write lock (inside it, the
// session object's own read lock while its details are copied), and the
// status record's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include "config/config.h"
#include "log/logging.h"
#include "nodemanager/alias.h"
#include "nodemanager/ask_worker.h"
#include "nodemanager/browse_cache.h"
#include "nodemanager/node_ref.h"
#include "opcua/node_manager.h"
#include "opcua/status_codes.h"
#include "worker/queue.h"
#include "worker/status.h"

namespace korvo {

inline constexpr std::string_view kNodeManagerTarget = "korvo::ua::nodemanager";
inline constexpr std::string_view kAskTarget = "korvo::req";

// The manager's clocks: monotonic time (the browse cache's ages, session
// deadlines) and wall time (session times, attribute timestamps). Empty
// functions are the real clocks.
struct NodeManagerClock {
  MonotonicNow monotonic;
  std::function<opcua::DateTime()> wall;

  Instant now() const { return monotonic ? monotonic() : MonoClock::now(); }
  opcua::DateTime wall_now() const { return wall ? wall() : opcua::DateTime::now(); }
};

// The seven texts of a session: name, client application name, URI and
// product URI, endpoint URL, security policy and mode.
using SessionDetails = opcua::Session::Details;

struct SessionRecord {
  std::string user;  // "anonymous", "user:{name}" or the token id itself
  std::optional<SessionDetails> details;
  opcua::SessionHandle handle;
  opcua::DateTime connected_at;
  opcua::DateTime last_request_at;
  opcua::SubscriptionCounts last_counts;  // what session_counts last saw
};

struct SessionNames {
  std::string browse_name;   // "Session {n}"
  std::string display_name;  // "Session {n} ({client or session name})" or "Session {n}"
};

// A node as browse results and external node descriptions show it; the
// caller adds the reference type and direction.
struct NodeDescription {
  opcua::NodeId node_id;
  opcua::QualifiedName browse_name;
  opcua::LocalizedText display_name;
  opcua::NodeClass node_class = opcua::NodeClass::Unspecified;
  opcua::ExpandedNodeId type_definition;

  opcua::BrowseReference reference(const opcua::NodeId& type, bool forward) const&;
  // The same, moving the texts out of a description that is not needed again.
  opcua::BrowseReference reference(const opcua::NodeId& type, bool forward) &&;
};

// The answer of a round trip to the worker: the reply, or the status that
// stands for it (BadTimeout, BadNotConnected).
template <class T>
struct WorkerAnswer {
  std::optional<T> reply;
  opcua::StatusCode status = opcua::status::Good;

  bool answered() const { return reply.has_value(); }
};

// The DataType (numeric id in namespace 0) and ValueRank of a DA item by its
// canonical VARIANT type.
struct DaValueType {
  std::uint32_t data_type = 24;  // BaseDataType
  std::int32_t value_rank = -1;
  friend bool operator==(const DaValueType&, const DaValueType&) = default;
};
DaValueType da_value_type(VarType canonical_type);

// The MinimumSamplingInterval of variables: the first configured rate (0
// counts as 1), 1000 ms without rates.
double minimum_sampling_interval(const DaConfig& da);

// "user{n}" for the n-th entry (1-based) of ua.users: the server's user-token
// id and the key of the node manager's user-name map.
std::string user_token_id(std::size_t n);

// ua.users as the manager's map of user-token ids ("user1", "user2", ...)
// to user names.
std::map<std::string, std::string> user_token_names(const std::vector<UserCredential>& users);

class DaNodeManager;

// What the bridge start hands to the server build for the node manager. The
// stack calls `build` once while the server is built; it registers the
// namespace URI and makes the manager.
class DaNodeManagerBuilder final : public opcua::NodeManagerBuilder {
 public:
  DaNodeManagerBuilder(DaConfig da, RequestSender requests, std::string namespace_uri,
                       std::string root_name, std::shared_ptr<BrowseCache> browse_cache,
                       std::shared_ptr<SharedDaStatus> status,
                       std::shared_ptr<const AliasTable> aliases,
                       std::map<std::string, std::string> user_names, bool diagnostics);

  std::shared_ptr<opcua::NodeManager> build(opcua::ServerContext& context) override;

  DaConfig da;
  RequestSender requests;
  std::string namespace_uri;
  std::string root_name;
  std::shared_ptr<BrowseCache> browse_cache;
  std::shared_ptr<SharedDaStatus> status;
  std::shared_ptr<const AliasTable> aliases;
  std::map<std::string, std::string> user_names;  // user-token id to user name
  bool diagnostics = false;
  NodeManagerClock clock;
  // Told the manager once it is built (tests, and callers that keep it).
  std::function<void(const std::shared_ptr<DaNodeManager>&)> on_built;
};

class DaNodeManager final : public opcua::NodeManager {
 public:
  DaNodeManager(DaNodeManagerBuilder&& builder, std::uint16_t namespace_index);

  // --- the stack's interface
  bool is_own_node(const opcua::NodeId& node) const override {
    return node.namespace_index() == namespace_index_;
  }
  // A Read's DA ids are looked at as the texts they came as (read.cpp).
  bool reads_id_text(std::uint16_t namespace_index) const override {
    return namespace_index == namespace_index_;
  }
  std::string manager_name() const override { return "korvo"; }
  std::vector<opcua::NamespaceMetadata> user_namespaces(
      const opcua::RequestContext&) const override;
  void start(opcua::ServerContext&) override { started_ = true; }
  // Rebrowse empties the cached branch listings; any other method of the
  // bridge namespace is BadMethodInvalid.
  asio::awaitable<void> call(const opcua::RequestContext& context,
                             std::span<opcua::CallItem* const> items) override;
  asio::awaitable<void> describe_external_nodes(
      const opcua::RequestContext& context,
      std::span<opcua::ExternalNodeRequest* const> requests) override;
  asio::awaitable<void> browse(const opcua::RequestContext& context,
                               std::span<opcua::BrowseNode* const> nodes) override;
  asio::awaitable<void> read(const opcua::RequestContext& context, double max_age,
                             opcua::TimestampsToReturn timestamps,
                             std::span<opcua::ReadItem* const> items) override;
  asio::awaitable<void> write(const opcua::RequestContext& context,
                              std::span<opcua::WriteItem* const> items) override;
  asio::awaitable<void> create_monitored_items(
      const opcua::RequestContext& context,
      std::span<opcua::CreateMonitoredItem* const> items) override;
  // Only alias items are keyed under another node (their DA item's).
  bool may_key_elsewhere(const opcua::NodeId& node) const override;
  asio::awaitable<void> modify_monitored_items(
      const opcua::RequestContext& context,
      std::span<opcua::ModifyMonitoredItem* const> items) override;
  asio::awaitable<void> set_monitoring_mode(
      const opcua::RequestContext& context, opcua::MonitoringMode mode,
      std::span<opcua::MonitoredItemRef* const> items) override;
  asio::awaitable<void> delete_monitored_items(
      const opcua::RequestContext& context,
      std::span<opcua::MonitoredItemRef* const> items) override;

  // The listing of a DA branch ("" and no path for the DA root): the cached
  // one while it is younger than da.browse_cache_s (0 counts as 1 s), else
  // the worker's (stored in the cache); on a failure, with a warning, the
  // cached one of any age or an empty one.
  asio::awaitable<std::shared_ptr<const BranchListing>> browse_da_branch(
      std::string branch_id, std::vector<std::string> path);
  // The halves of browse_da_branch: the branch looked up once, with its
  // listing while that is young enough (else null); the queueing of the
  // worker's browse; the wait for its answer with the cache update or the
  // fallback (`later`: see `await_ask`). The update takes `branch` as found
  // before the browse was queued with its path, else `path`.
  struct BranchLookup {
    std::shared_ptr<const BranchListing> fresh;
    BranchRef branch;
  };
  BranchLookup look_up_branch(std::string_view branch_id) const;
  QueuedAsk<DaResult<DaBrowseResult>> queue_da_browse(std::vector<std::string> path,
                                                      AskRun* run = nullptr) const;
  asio::awaitable<std::shared_ptr<const BranchListing>> await_da_browse(
      const std::string& branch_id, const BranchRef* branch, std::span<const std::string> path,
      QueuedAsk<DaResult<DaBrowseResult>>& ask,
      QueuedAsk<DaResult<DaBrowseResult>>* later = nullptr);
  // How browse and external node descriptions show a node; nothing for the
  // Objects folder, unknown ids and ended sessions.
  std::optional<NodeDescription> describe(const NodeRef& ref) const;

  // --- what the services share
  std::uint16_t namespace_index() const { return namespace_index_; }
  const DaConfig& da() const { return da_; }
  const std::string& root_name() const { return root_name_; }
  const AliasTable& aliases() const { return *aliases_; }
  BrowseCache& browse_cache() const { return *browse_cache_; }
  const SharedDaStatus& status() const { return *status_; }
  bool diagnostics() const { return diagnostics_; }
  const NodeManagerClock& clock() const { return clock_; }
  bool started() const { return started_; }

  NodeRefScope scope() const { return {namespace_index_, *aliases_, *browse_cache_}; }
  NodeRef parse_node_id(const opcua::NodeId& id) const { return korvo::parse_node_id(scope(), id); }
  void parse_node_ids(std::span<const opcua::NodeId* const> ids, std::vector<NodeRef>& out) const {
    korvo::parse_node_ids(scope(), ids, out);
  }
  opcua::NodeId node_id(std::string_view text) const { return {namespace_index_, text}; }

  // --- sessions
  // Records the request's session (while diagnostics are on) and prunes the
  // records of sessions that are gone or expired. A call without a live
  // session (the stack's own, at time-outs and shutdown) records nothing.
  void note_session_activity(const opcua::RequestContext& context);
  // "anonymous", "user:{name}" or the token id.
  std::string user_label(std::string_view user_token_id) const;
  std::optional<SessionRecord> session_record(std::uint32_t session_id) const;
  std::vector<std::uint32_t> session_ids() const;  // ascending
  std::size_t session_count() const;
  std::optional<SessionNames> session_names(std::uint32_t session_id) const;
  // The session's subscription and monitored-item counts; when the stack's
  // state is busy, the counts stored the last time (0 and 0 at first).
  opcua::SubscriptionCounts session_counts(const opcua::RequestContext& context,
                                           std::uint32_t session_id);

  // --- the round trip to the DA worker
  // Queues the request that `make` builds around a reply sender and awaits
  // the reply at most `timeout_ms` (0 counts as 1): the reply; BadNotConnected
  // when the worker has ended or dropped the request; BadTimeout (with a
  // warning) when it did not answer in time. `make` runs before the first
  // suspension, so it may capture by reference (and should: g++ 12 destroys
  // a temporary argument of a co_awaited call twice).
  template <class T, class Make>
  asio::awaitable<WorkerAnswer<T>> ask_worker(std::string label, std::uint64_t timeout_ms,
                                              Make make) const;
  // The two halves of `ask_worker`, for requests queued together and
  // awaited one after another, each with its time-out from its own queueing.
  template <class T, class Make>
  QueuedAsk<T> queue_worker(Make make) const {
    return queue_ask<T>(requests_, std::move(make));
  }
  // `label()` gives the text of the log lines; it is called only for a
  // line that is written.
  // `later`: see `await_ask`.
  template <class T, class Label>
  asio::awaitable<WorkerAnswer<T>> await_worker(const Label& label, std::uint64_t timeout_ms,
                                                QueuedAsk<T>& ask,
                                                QueuedAsk<T>* later = nullptr) const;

  // --- node descriptions
  NodeDescription folder_description(std::string_view node_id, std::string_view name) const;
  NodeDescription variable_description(std::string_view node_id, std::string_view name) const;
  NodeDescription rebrowse_description() const;
  std::optional<NodeDescription> session_folder_description(std::uint32_t session_id) const;
  // Branches as folders, then leaves as variables, in the listing's order.
  std::vector<NodeDescription> da_listing_descriptions(const BranchListing& listing) const;
  std::vector<NodeDescription> da_listing_descriptions(const DaBrowseResult& listing) const;
  // A forward HasTypeDefinition to `type_definition`, handed to the stack as
  // a reference to a node of another manager, unless the node is browsed
  // Inverse or its reference-type filter excludes HasTypeDefinition.
  static void add_type_definition_reference(opcua::BrowseNode& node, const opcua::TypeTree& types,
                                            const opcua::NodeId& type_definition);

  // --- attribute answers of everything answered without the DA worker
  // `attributes` are the item's for a DA item or alias, else unknown. The
  // answer is a data value, or one that carries only a bad status.
  opcua::DataValue own_node_attribute(const opcua::RequestContext& context, const NodeRef& ref,
                                      std::uint32_t attribute_id, const ItemAttributes& attributes);
  opcua::DataValue folder_attribute(std::uint32_t attribute_id, std::string_view node_id,
                                    std::string_view browse_name, std::string_view display_name,
                                    opcua::DateTime time) const;
  opcua::DataValue variable_attribute(std::uint32_t attribute_id, std::string_view node_id,
                                      std::string_view name, const ItemAttributes& attributes,
                                      opcua::DateTime time) const;
  // The display name of a DA item: its name in the browse cache, else the
  // text after the last flat separator, else the whole id.
  std::string da_display_name(std::string_view item_id) const;

 private:
  // The value and data type of "@diag/{name}", or nothing for no such
  // variable. `want_value` false only checks that it exists.
  std::optional<std::pair<opcua::Variant, std::uint32_t>> diag_value(
      const opcua::RequestContext& context, std::string_view name, bool want_value);
  opcua::DataValue status_variable_attribute(std::uint32_t attribute_id, std::string_view node_id,
                                             std::string_view name, const opcua::Variant* value,
                                             std::uint32_t data_type, opcua::DateTime time) const;
  opcua::DataValue method_attribute(std::uint32_t attribute_id, opcua::DateTime time) const;
  opcua::DataValue session_variable_attribute(const opcua::RequestContext& context,
                                              std::uint32_t attribute_id,
                                              const node_ref::SessionVariable& ref,
                                              opcua::DateTime time);

  DaConfig da_;
  RequestSender requests_;
  opcua::NamespaceMetadata namespace_;
  std::string root_name_;
  std::shared_ptr<BrowseCache> browse_cache_;
  std::shared_ptr<SharedDaStatus> status_;
  std::shared_ptr<const AliasTable> aliases_;
  std::map<std::string, std::string> user_names_;
  mutable std::shared_mutex sessions_mutex_;
  std::map<std::uint32_t, SessionRecord> sessions_;
  std::uint16_t namespace_index_;
  bool diagnostics_;
  NodeManagerClock clock_;
  bool started_ = false;
};

template <class T, class Make>
asio::awaitable<WorkerAnswer<T>> DaNodeManager::ask_worker(std::string label,
                                                           std::uint64_t timeout_ms,
                                                           Make make) const {
  auto ask = queue_worker<T>(std::move(make));
  const auto text = [&label]() -> const std::string& { return label; };
  co_return co_await await_worker<T>(text, timeout_ms, ask);
}

template <class T, class Label>
asio::awaitable<WorkerAnswer<T>> DaNodeManager::await_worker(const Label& label,
                                                             std::uint64_t timeout_ms,
                                                             QueuedAsk<T>& ask,
                                                             QueuedAsk<T>* later) const {
  const auto timeout = std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min<std::uint64_t>(timeout_ms, 1ull << 40)));
  AskResult<T> result = co_await await_ask(ask, timeout, later);
  WorkerAnswer<T> out;
  switch (result.outcome) {
    case AskOutcome::Answered:
      KORVO_DEBUG(kAskTarget, "UA {}: answered after {} ms", label(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(result.waited).count());
      out.reply = std::move(result.reply);
      break;
    case AskOutcome::TimedOut:
      KORVO_WARN(kNodeManagerTarget,
                 "UA {}: no answer from the DA worker within {} ms (it is busy with the DA "
                 "server); returning BadTimeout",
                 label(), timeout_ms);
      out.status = opcua::status::BadTimeout;
      break;
    case AskOutcome::NotQueued:
    case AskOutcome::NoAnswer:
      out.status = opcua::status::BadNotConnected;
      break;
  }
  co_return out;
}

}  // namespace korvo
