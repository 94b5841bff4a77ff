#pragma once

// The node-manager interface: how the stack hands the nodes of a service
// request to the managers that serve them. The stack's own managers (the
// standard namespace, then the server diagnostics) come first, then the ones
// the application adds, in order.
//
// Routing: Read, Write and the monitored-item operations go to the first
// manager whose `is_own_node` claims the node (nodes nobody claims get
// BadNodeIdUnknown); Browse and external node descriptions go to every
// manager in order; Call goes by the namespace of the method id.
//
// Service operations are coroutines on the server's executor. They receive
// the request context and the items of the request that they are to serve and
// set a result on each. The stack holds none of its own locks while it waits
// for them, so an operation may suspend as long as it needs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "opcua/address_space.h"
#include "opcua/constants.h"
#include "opcua/data_value.h"
#include "opcua/encoding/services.h"
#include "opcua/node_id.h"
#include "opcua/numeric_range.h"
#include "opcua/qualified_name.h"
#include "opcua/status_code.h"
#include "opcua/subscription.h"
#include "opcua/variant.h"

namespace opcua {

// ---------------------------------------------------------------------------
// Sessions as node managers see them

enum class SessionState { Alive, Expired, Gone };

// The stack's session object. Managers hold it weakly (`SessionHandle`); it
// goes away when the session is closed or times out.
class Session {
 public:
  struct Details {
    std::string session_name;
    std::string client_application_name;
    std::string client_application_uri;
    std::string client_product_uri;
    std::string endpoint_url;
    std::string security_policy;  // "None", "Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                  // "Aes256_Sha256_RsaPss"
    std::string security_mode;    // "None", "Sign", "SignAndEncrypt" or "Invalid"
  };

  explicit Session(std::uint32_t id) : id_(id) {}

  std::uint32_t id() const { return id_; }
  // A copy of the descriptive fields, taken under the session's read lock.
  Details details() const {
    std::shared_lock lock(mutex_);
    return details_;
  }
  std::chrono::steady_clock::time_point last_activity() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_activity_.load(std::memory_order_relaxed)));
  }
  std::chrono::milliseconds timeout() const {
    std::shared_lock lock(mutex_);
    return timeout_;
  }
  // Expired when its last activity plus its time-out lies in the past.
  bool expired(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const {
    std::shared_lock lock(mutex_);
    return last_activity() + timeout_ < now;
  }

  // The stack's side.
  void set_details(Details d) {
    std::unique_lock lock(mutex_);
    details_ = std::move(d);
  }
  void set_timeout(std::chrono::milliseconds t) {
    std::unique_lock lock(mutex_);
    timeout_ = t;
  }
  void touch(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    last_activity_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  const std::uint32_t id_;
  mutable std::shared_mutex mutex_;
  Details details_;
  // Touched by every request of the session: apart from the lock.
  std::atomic<std::chrono::steady_clock::rep> last_activity_{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::chrono::milliseconds timeout_{0};
};

using SessionHandle = std::weak_ptr<const Session>;

inline SessionState session_state(const SessionHandle& handle) {
  const auto session = handle.lock();
  if (!session) return SessionState::Gone;
  return session->expired() ? SessionState::Expired : SessionState::Alive;
}

struct SubscriptionCounts {
  std::uint32_t subscriptions = 0;
  std::uint32_t monitored_items = 0;
};

// What a request context can ask of the server besides its own fields.
class ServerView {
 public:
  virtual ~ServerView() = default;
  virtual const TypeTree& type_tree() const = 0;
  virtual const NamespaceTable& namespaces() const = 0;
  // The subscription counts of session `session_id`, when it has a
  // subscription state and its lock can be had without waiting.
  virtual std::optional<SubscriptionCounts> try_subscription_counts(
      std::uint32_t session_id) const = 0;
};

// The caller of one service request.
struct RequestContext {
  // Unique while the server runs; never reused.
  std::uint32_t session_id = 0;
  // The user token that authenticated the session ("ANONYMOUS", "user1", ...).
  std::string user_token_id;
  SessionHandle session;
  // Never null while a service operation runs.
  const ServerView* server = nullptr;
  // In a Read whose items carry ReadItem::id_text: what keeps those texts
  // in place. A manager that hands the views to a thread of its own, which
  // may still read them after the manager's `read` has given up waiting,
  // hands a copy of this with them. Null otherwise.
  std::shared_ptr<const void> id_text_keeper;

  SessionState session_state() const { return opcua::session_state(session); }
  const TypeTree& type_tree() const { return server->type_tree(); }
  const NamespaceTable& namespaces() const { return server->namespaces(); }
  std::optional<SubscriptionCounts> try_subscription_counts(std::uint32_t id) const {
    return server->try_subscription_counts(id);
  }
};

// Given to managers while the server is being built and at start.
struct ServerContext {
  NamespaceTable& namespaces;
  TypeTree& type_tree;
};

// A namespace as the NamespaceMetadataType describes it (only the fields a
// manager fills; the optional ones are absent when unset).
struct NamespaceMetadata {
  std::string namespace_uri;
  std::uint16_t namespace_index = 0;
  // IdType values (0 Numeric, 1 String, 2 Guid, 3 Opaque).
  std::vector<std::uint8_t> static_node_id_types;
  bool is_namespace_subset = false;
  std::uint16_t default_access_restrictions = 0;
};

// ---------------------------------------------------------------------------
// The items of the services

// One node of a Read. Lean, as there is one per value read: the request's
// data encoding is checked by the stack and not kept, its index range only
// as parsed.
struct ReadItem {
  // Every member has its initializer. Without a constructor of its own a
  // value-initialized ReadItem (a vector's emplace_back()) is cleared whole
  // before they run: a large Read stored every item twice while decoding.
  ReadItem() {}

  // The stack does not look at it again once the items are routed: the
  // manager that answers an item may take its text.
  NodeId node_id;
  // The text of a String node id that the stack kept out of `node_id`
  // (NodeManager::reads_id_text): a view of the Read's own copy of its ids,
  // valid until the Read is answered (or for as long as the context's
  // id_text_keeper is held); `node_id` then holds the namespace
  // and a null String. Not set (data() null) otherwise.
  std::string_view id_text;
  AttributeId attribute_id = AttributeId::Value;
  // The request's index range as the stack parsed it before the managers run.
  IndexRange range;
  DataValue result = DataValue::from_status(StatusCode(0x80340000u));  // BadNodeIdUnknown

  void set_result(DataValue value) { result = std::move(value); }
  // Sets the part of `value` that the index range selects (the whole value
  // without one; BadIndexRangeInvalid or BadIndexRangeNoData when it
  // selects nothing), as OPC UA Part 4, 7.27 has it.
  void set_ranged_result(DataValue&& value) {
    // Most items name no range: their value is stored as it came.
    if (range.present()) {
      result = range.apply(std::move(value));
    } else {
      result = std::move(value);
    }
  }
  void set_ranged_result(const DataValue& value) { set_ranged_result(DataValue(value)); }
  void set_error(StatusCode status) { result = DataValue::from_status(status); }
  // The text of a String node id wherever the stack put it; nullopt for
  // the other id types and a null String.
  std::optional<std::string_view> string_id() const {
    if (id_text.data() != nullptr) return id_text;
    if (node_id.is_string() && !node_id.string().is_null()) return node_id.string().view();
    return std::nullopt;
  }
};

struct WriteItem {
  NodeId node_id;
  AttributeId attribute_id = AttributeId::Value;
  String index_range;
  DataValue value;                 // keeps "no value" apart from "an empty variant"
  StatusCode status{0x80340000u};  // BadNodeIdUnknown until a manager answers
};

struct CallItem {
  NodeId object_id;
  NodeId method_id;
  std::vector<Variant> input_arguments;
  StatusCode status{0x80750000u};  // BadMethodInvalid until a manager answers
  std::vector<StatusCode> input_argument_results;
  std::vector<Variant> output_arguments;
};

struct RegisterNodeItem {
  NodeId node_id;
  NodeId registered_id;
};

// A history item; the defaults answer BadHistoryOperationUnsupported.
struct HistoryItem {
  NodeId node_id;
  StatusCode status{0x80720000u};
};

// The identity of a monitored item: its subscription and its own id.
struct ItemHandle {
  std::uint32_t subscription_id = 0;
  std::uint32_t monitored_item_id = 0;
  friend bool operator==(const ItemHandle&, const ItemHandle&) = default;
};

// Text that its lender keeps unchanged, at the same address, for as long as
// `keeper` lives.
struct LentText {
  std::string_view text;
  std::shared_ptr<const void> keeper;
  explicit operator bool() const { return keeper != nullptr; }
};

struct CreateMonitoredItem {
  NodeId node_id;
  AttributeId attribute_id = AttributeId::Value;
  ItemHandle handle;
  double sampling_interval = 0;
  // The item's index range; the stack applies it to every value of the item
  // (the initial one included), so managers hand over whole values.
  std::optional<NumericRange> index_range;
  // What the manager may set.
  std::optional<DataValue> initial_value;
  StatusCode status{0};
  double revised_sampling_interval = 0;
  // The node and attribute under which the subscription cache finds the
  // item (`notify_data_changes`); the item's own when left unset. A manager
  // whose node stands for another one (an alias) sets the other's here and
  // says so beforehand with `may_key_elsewhere`.
  std::optional<NodeId> notification_node_id;
  std::optional<AttributeId> notification_attribute_id;
  // Set by the stack: the key under which changes of `node_id` and
  // `attribute_id` reach this item and every other item of them
  // (`SubscriptionCache::notify_data_changes` with `KeyedChange`), usable at
  // once, also while the create is under way. It names the item's own node:
  // a manager that keys an item elsewhere notifies that item by node id.
  NotifyKey notify_key;
  // What the manager may set for a String `node_id` whose text it keeps
  // anyway (a cache of the nodes it serves): that text, equal to the node
  // id's. The stack then holds the keeper instead of a copy of the text for
  // as long as items watch the node; with ids of some hundred characters
  // that is most of the stack's memory per item.
  LentText lent_node_text;
};

struct ModifyMonitoredItem {
  NodeId node_id;
  AttributeId attribute_id = AttributeId::Value;
  ItemHandle handle;
  double sampling_interval = 0;
};

struct MonitoredItemRef {
  NodeId node_id;
  AttributeId attribute_id = AttributeId::Value;
  ItemHandle handle;
};

// ---------------------------------------------------------------------------
// Browse

// A reference as Browse reports it (the ReferenceDescription fields).
struct BrowseReference {
  NodeId reference_type;
  bool is_forward = true;
  ExpandedNodeId target;
  QualifiedName browse_name;
  LocalizedText display_name;
  NodeClass node_class = NodeClass::Unspecified;
  ExpandedNodeId type_definition;
};

// A manager's own browse state, kept by the stack between Browse and
// BrowseNext (per session, counted against the session's limit) and handed
// back to the manager that made it. Managers derive their own types.
class ContinuationPoint {
 public:
  virtual ~ContinuationPoint() = default;
};

// One node of a Browse or BrowseNext request as one manager sees it.
class BrowseNode {
 public:
  enum class Offer { Added, FilteredOut, Full };

  BrowseNode(NodeId node_id, BrowseDirection direction, NodeId reference_type,
             bool include_subtypes, std::uint32_t node_class_mask, std::uint32_t result_mask,
             std::uint32_t max_references);

  const NodeId& node_id() const { return node_id_; }
  BrowseDirection direction() const { return direction_; }
  const NodeId& reference_type() const { return reference_type_; }
  bool include_subtypes() const { return include_subtypes_; }
  std::uint32_t node_class_mask() const { return node_class_mask_; }
  std::uint32_t result_mask() const { return result_mask_; }
  // 0: no limit.
  std::uint32_t max_references() const { return max_references_; }

  // Whether a reference passes the reference-type, direction and node-class
  // filters. The caller holds the type tree's read lock.
  bool matches(const BrowseReference& reference, const TypeTree& types) const;
  // Whether the reference-type filter admits `type` (and its subtypes when
  // asked). The caller holds the type tree's read lock.
  bool admits_reference_type(const NodeId& type, const TypeTree& types) const;
  bool full() const;
  // Offers a reference: it is added when it passes the filters and the node
  // has room; "Full" tells the manager to keep it for a continuation point.
  Offer offer(BrowseReference reference, const TypeTree& types);
  // A reference to a node of another manager: the stack checks the
  // reference-type filter, then completes the target's names, class and type
  // definition through `describe_external_nodes` and applies the masks.
  void add_external_reference(NodeId reference_type, bool is_forward, NodeId target);

  // The input continuation point on BrowseNext (only for the manager that
  // made it); the manager takes it over.
  std::unique_ptr<ContinuationPoint> take_input_continuation_point() { return std::move(input_); }
  // Replaces the node's next continuation point.
  void set_next_continuation_point(std::unique_ptr<ContinuationPoint> point) {
    next_ = std::move(point);
  }
  void set_status(StatusCode status) { status_ = status; }
  StatusCode status() const { return status_; }

  // The stack's side.
  std::vector<BrowseReference>& references() { return references_; }
  std::vector<std::pair<BrowseReference, bool>>& external() { return external_; }
  void set_input_continuation_point(std::unique_ptr<ContinuationPoint> p) { input_ = std::move(p); }
  std::unique_ptr<ContinuationPoint> take_next_continuation_point() { return std::move(next_); }
  std::size_t pending_external() const { return external_.size(); }

 private:
  NodeId node_id_;
  BrowseDirection direction_;
  NodeId reference_type_;
  bool include_subtypes_;
  std::uint32_t node_class_mask_;
  std::uint32_t result_mask_;
  std::uint32_t max_references_;
  StatusCode status_{0x80340000u};  // BadNodeIdUnknown until a manager answers
  std::vector<BrowseReference> references_;
  // External references in offer order; the flag marks those still to be
  // described.
  std::vector<std::pair<BrowseReference, bool>> external_;
  std::unique_ptr<ContinuationPoint> input_;
  std::unique_ptr<ContinuationPoint> next_;
};

// A request to describe a node of another manager.
struct ExternalNodeRequest {
  NodeId node_id;
  // Filled by the manager that knows the node.
  bool described = false;
  QualifiedName browse_name;
  LocalizedText display_name;
  NodeClass node_class = NodeClass::Unspecified;
  ExpandedNodeId type_definition;

  void describe(QualifiedName name, LocalizedText display, NodeClass cls, ExpandedNodeId type) {
    browse_name = std::move(name);
    display_name = std::move(display);
    node_class = cls;
    type_definition = std::move(type);
    described = true;
  }
};

// TranslateBrowsePathsToNodeIds
struct RelativePathStep {
  NodeId reference_type;
  bool is_inverse = false;
  bool include_subtypes = true;
  QualifiedName target_name;
};

struct BrowsePathItem {
  NodeId starting_node;
  std::vector<RelativePathStep> path;
  StatusCode status{0x806F0000u};  // BadNoMatch until a target is found
  std::vector<BrowsePathTarget> targets;
};

// ---------------------------------------------------------------------------

class NodeManager;

// The generic TranslateBrowsePathsToNodeIds walk over one manager's browse
// and node descriptions (OPC UA Part 4, 5.8.4).
asio::awaitable<void> translate_browse_paths_with(NodeManager& manager,
                                                  const RequestContext& context,
                                                  std::span<BrowsePathItem* const> items);

class NodeManager {
 public:
  virtual ~NodeManager() = default;

  // 1
  virtual bool is_own_node(const NodeId& node) const = 0;
  // Whether an operation of this manager may block its thread (a device
  // call made synchronously). The server serves many connections on each of
  // its threads, so it runs such a manager's operations on a pool of their
  // own; a manager that answers at once or suspends (co_await) says no.
  virtual bool may_block() const { return false; }
  // Whether the String node ids of namespace `namespace_index` in a Read
  // request reach this manager's `read` as ReadItem::id_text rather than in
  // `node_id`: a Read of many long ids then copies them all into one buffer
  // instead of a heap string each. Only for a namespace this manager owns
  // entirely (its `is_own_node` goes by the namespace alone): the stack
  // routes such items by a node id without its text.
  virtual bool reads_id_text(std::uint16_t /*namespace_index*/) const { return false; }
  // 2
  virtual std::string manager_name() const = 0;
  // 3
  virtual bool owns_server_events() const { return false; }
  // 4
  virtual bool takes_nodes_under_other_managers() const { return false; }
  // 5
  virtual std::vector<NamespaceMetadata> user_namespaces(const RequestContext&) const { return {}; }
  // 6: called once when the server starts.
  virtual void start(ServerContext&) {}
  // 7
  virtual asio::awaitable<void> describe_external_nodes(const RequestContext&,
                                                        std::span<ExternalNodeRequest* const>) {
    co_return;
  }
  // 8. Timestamps are filtered by the stack after the manager answers.
  virtual asio::awaitable<void> read(const RequestContext&, double max_age,
                                     TimestampsToReturn timestamps,
                                     std::span<ReadItem* const> items);
  // A read answered at once, on the calling thread, without waiting and
  // without blocking: true when every item got its answer so; false, with
  // the items untouched, when the read must wait (then `read` is called).
  // The server asks this first, for a manager that does not block, so that
  // a request whose values are at hand costs no coroutine.
  virtual bool read_at_once(const RequestContext&, double /*max_age*/, TimestampsToReturn,
                            std::span<ReadItem* const>) {
    return false;
  }
  // 9-13
  virtual asio::awaitable<void> history_read_raw_modified(const RequestContext&,
                                                          std::span<HistoryItem* const>);
  virtual asio::awaitable<void> history_read_processed(const RequestContext&,
                                                       std::span<HistoryItem* const>);
  virtual asio::awaitable<void> history_read_at_time(const RequestContext&,
                                                     std::span<HistoryItem* const>);
  virtual asio::awaitable<void> history_read_events(const RequestContext&,
                                                    std::span<HistoryItem* const>);
  virtual asio::awaitable<void> history_read_annotations(const RequestContext&,
                                                         std::span<HistoryItem* const>);
  // 14
  virtual asio::awaitable<void> write(const RequestContext&, std::span<WriteItem* const> items);
  // 15
  virtual asio::awaitable<void> history_update(const RequestContext&,
                                               std::span<HistoryItem* const>);
  // 16 (Browse and BrowseNext)
  virtual asio::awaitable<void> browse(const RequestContext&, std::span<BrowseNode* const>) {
    co_return;
  }
  // 17: by default the generic walk over this manager.
  virtual asio::awaitable<void> translate_browse_paths(const RequestContext& context,
                                                       std::span<BrowsePathItem* const> items) {
    return translate_browse_paths_with(*this, context, items);
  }
  // 18: every node registered under its own id.
  virtual asio::awaitable<void> register_nodes(const RequestContext&,
                                               std::span<RegisterNodeItem* const>);
  // 19
  virtual asio::awaitable<void> unregister_nodes(const RequestContext&,
                                                 std::span<const NodeId* const>) {
    co_return;
  }
  // 20-23
  virtual asio::awaitable<void> create_monitored_items(const RequestContext&,
                                                       std::span<CreateMonitoredItem* const> items);
  // Whether an item on `node` may be keyed under another node or attribute
  // (`notification_node_id`). While such an item is being created, the
  // cache keeps the newest change of every node for it; otherwise only those
  // of the nodes being created. Yes unless a manager says otherwise: a
  // manager that keys elsewhere without saying so would miss the changes
  // that come while its items are created and show an older value until
  // the next change; saying no only saves memory.
  virtual bool may_key_elsewhere(const NodeId&) const { return true; }
  virtual asio::awaitable<void> modify_monitored_items(const RequestContext&,
                                                       std::span<ModifyMonitoredItem* const>) {
    co_return;
  }
  virtual asio::awaitable<void> set_monitoring_mode(const RequestContext&, MonitoringMode,
                                                    std::span<MonitoredItemRef* const>) {
    co_return;
  }
  virtual asio::awaitable<void> delete_monitored_items(const RequestContext&,
                                                       std::span<MonitoredItemRef* const>) {
    co_return;
  }
  // 24: QueryFirst and QueryNext.
  virtual StatusCode query(const RequestContext&) { return StatusCode(0x800B0000u); }
  // 25
  virtual asio::awaitable<void> call(const RequestContext&, std::span<CallItem* const>) {
    co_return;
  }
  // 26-28
  virtual StatusCode add_nodes(const RequestContext&) { return StatusCode(0x800B0000u); }
  virtual StatusCode add_references(const RequestContext&) { return StatusCode(0x800B0000u); }
  virtual StatusCode delete_nodes(const RequestContext&) { return StatusCode(0x800B0000u); }
  // 29
  virtual void nodes_deleted(const RequestContext&, std::span<const NodeId>) {}
  // 30
  virtual StatusCode delete_references(const RequestContext&) { return StatusCode(0x800B0000u); }
};

// Makes an application's node manager while the server is built; called once.
class NodeManagerBuilder {
 public:
  virtual ~NodeManagerBuilder() = default;
  virtual std::shared_ptr<NodeManager> build(ServerContext& context) = 0;
};

}  // namespace opcua
