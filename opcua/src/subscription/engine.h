#pragma once

// The subscription engine: subscriptions, monitored items, parked Publish
// requests and the publishing cycle (OPC UA Part 4, 5.12 and 5.13), without
// any transport. Time is passed in, so the state machine can be driven
// step by step.
//
// One mutex guards all of it. It is held only for short, non-blocking work
// and never while a node manager runs; Publish responses are handed to their
// responders after it is released.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "opcua/encoding/encoder.h"
#include "opcua/encoding/services.h"
#include "opcua/node_manager.h"
#include "opcua/record_pool.h"
#include "opcua/subscription.h"

namespace opcua::subscription {

using Clock = std::chrono::steady_clock;

struct EngineLimits {
  std::uint32_t max_subscriptions_per_session = 10;    // 0: no limit
  std::uint32_t max_monitored_items_per_sub = 100000;  // 0: no limit
  std::uint32_t max_subscriptions = 0;                 // server-wide; 0: no limit
  std::uint32_t max_monitored_items = 0;               // server-wide; 0: no limit
  // Lifetime count × publishing interval is revised down to this; 0: no bound.
  double max_lifetime_ms = 0;
  std::uint32_t max_notifications_per_publish = 0;  // 0: no limit
  std::uint32_t max_pending_publish_requests = 20;  // per session; 0: no limit
  double min_publishing_interval_ms = 50;
  double max_publishing_interval_ms = 3600000;
  double min_sampling_interval_ms = 50;  // for items the stack samples
  std::uint32_t default_keep_alive_count = 10;
  std::uint32_t max_keep_alive_count = 10000;
  std::uint32_t max_lifetime_count = 100000;
  std::uint32_t max_queue_size = 10000;
  std::uint32_t max_retransmission_messages = 100;  // per subscription
};

// Where the cache finds an item.
struct Key {
  NodeId node_id;
  AttributeId attribute_id = AttributeId::Value;
  friend bool operator==(const Key&, const Key&) = default;
};
// A key to look up without copying its node id.
struct KeyRef {
  const NodeId& node_id;
  AttributeId attribute_id;
};
struct KeyHash {
  using is_transparent = void;
  static std::size_t of(const NodeId& node, AttributeId attribute) noexcept {
    return node.hash() * 31u + static_cast<std::size_t>(attribute);
  }
  std::size_t operator()(const Key& k) const noexcept { return of(k.node_id, k.attribute_id); }
  std::size_t operator()(const KeyRef& k) const noexcept { return of(k.node_id, k.attribute_id); }
};
struct KeyEqual {
  using is_transparent = void;
  bool operator()(const Key& a, const Key& b) const { return a == b; }
  bool operator()(const KeyRef& a, const Key& b) const {
    return a.attribute_id == b.attribute_id && a.node_id == b.node_id;
  }
  bool operator()(const Key& a, const KeyRef& b) const { return (*this)(b, a); }
};

// A monitored item that ends: the owning manager has to hear of it.
struct EndedItem {
  std::shared_ptr<NodeManager> manager;
  MonitoredItemRef ref;
};

// Answers one parked Publish request. Called without the engine's lock, on
// the thread that made the answer (the caller of `publish`, `tick` or
// `shutdown`). A response whose service result is Bad is to be sent as a
// ServiceFault.
using Responder = std::function<void(PublishResponse)>;

// A monitored item being created: made by `prepare_create`, completed by
// the owning manager, then committed.
struct PendingItem {
  std::size_t index = 0;  // in the request
  CreateMonitoredItem call;
  std::shared_ptr<NodeManager> manager;
  bool sampled_by_stack = false;  // the stack samples it itself
  std::uint32_t client_handle = 0;
  MonitoringMode mode = MonitoringMode::Reporting;
  DataChangeFilter filter;
  std::uint32_t queue_size = 1;
  bool discard_oldest = true;
  // It may be keyed under another node (see `Owner`).
  bool may_alias = false;
  // The slot of its node, held until the create is committed or abandoned,
  // so that the key handed out stays good meanwhile.
  std::uint32_t pinned_slot = 0;
};

// The items of one CreateMonitoredItems call refused with
// BadTooManyMonitoredItems, by the limit that refused them.
struct LimitCut {
  std::uint32_t per_subscription = 0;
  std::uint32_t server_wide = 0;
};

struct PreparedCreate {
  CreateMonitoredItemsResponse response;  // results of the refused items filled
  std::vector<PendingItem> items;         // the ones to hand to their managers
  LimitCut cut;
};

// Looks up the owner of a node: the manager and whether the stack samples
// its nodes itself. Null manager: nobody owns the node.
struct Owner {
  std::shared_ptr<NodeManager> manager;
  bool sampled_by_stack = false;
  // An item on the node may be keyed under another node (an alias): while
  // it is being created, every change is kept for it, not only its node's.
  bool may_alias = false;
};
using OwnerLookup = std::function<Owner(const NodeId&)>;

// A value that the stack samples itself.
struct SampleRequest {
  ItemHandle handle;
  NodeId node_id;
  AttributeId attribute_id;
};

class Engine {
 public:
  explicit Engine(EngineLimits limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const EngineLimits& limits() const { return limits_; }

  // ---- Subscriptions
  CreateSubscriptionResponse create_subscription(std::uint32_t session_id,
                                                 const CreateSubscriptionRequest& request,
                                                 Clock::time_point now);
  ModifySubscriptionResponse modify_subscription(std::uint32_t session_id,
                                                 const ModifySubscriptionRequest& request);
  SetPublishingModeResponse set_publishing_mode(std::uint32_t session_id,
                                                const SetPublishingModeRequest& request);
  DeleteSubscriptionsResponse delete_subscriptions(std::uint32_t session_id,
                                                   const DeleteSubscriptionsRequest& request,
                                                   std::vector<EndedItem>& ended);
  // The session closes (or timed out): its subscriptions end with it, even
  // when the client asked to keep them, as no other session can take them
  // over (TransferSubscriptions is not served). Parked Publish requests are
  // answered with BadSessionClosed.
  std::vector<EndedItem> close_session(std::uint32_t session_id);
  // Closes every session with a subscription state whose id lies below
  // `below` but is not in `live`: a subscription created just as its
  // session went must not stay behind. (Session ids only count up, so a
  // session made after `live` was taken is never closed by mistake.)
  std::vector<EndedItem> close_sessions_except(std::span<const std::uint32_t> live,
                                               std::uint32_t below);
  // Ends everything: parked requests get a BadShutdown status change (or a
  // BadShutdown fault), every item ends, later calls do nothing.
  std::vector<EndedItem> shutdown();
  bool stopped() const;

  // ---- Monitored items
  PreparedCreate prepare_create(std::uint32_t session_id,
                                const CreateMonitoredItemsRequest& request,
                                const OwnerLookup& owner);
  // Applies what the managers set. Items whose subscription went away while
  // their managers worked are returned in `ended` when the manager created
  // them. Every prepare that returned items ends with a commit or, when the
  // managers' calls failed, `create_abandoned`.
  void commit_create(std::uint32_t session_id, std::uint32_t subscription_id,
                     TimestampsToReturn timestamps, std::vector<PendingItem>& items,
                     CreateMonitoredItemsResponse& response, std::vector<EndedItem>& ended);
  void create_abandoned(const std::vector<PendingItem>& items);
  // The manager calls that follow (grouped by manager by the caller).
  ModifyMonitoredItemsResponse modify_items(std::uint32_t session_id,
                                            const ModifyMonitoredItemsRequest& request,
                                            std::vector<EndedItem>& to_manager,
                                            std::vector<double>& sampling_intervals);
  SetMonitoringModeResponse set_monitoring_mode(std::uint32_t session_id,
                                                const SetMonitoringModeRequest& request,
                                                std::vector<EndedItem>& to_manager);
  SetTriggeringResponse set_triggering(std::uint32_t session_id,
                                       const SetTriggeringRequest& request);
  DeleteMonitoredItemsResponse delete_items(std::uint32_t session_id,
                                            const DeleteMonitoredItemsRequest& request,
                                            std::vector<EndedItem>& ended);

  // The Server object's methods GetMonitoredItems and ResendData (OPC UA
  // Part 5, 9.1 and 9.2), for the session that owns the subscription:
  // BadSubscriptionIdInvalid for an unknown one, BadUserAccessDenied for
  // another session's.
  StatusCode monitored_items_of(std::uint32_t session_id, std::uint32_t subscription_id,
                                std::vector<std::uint32_t>& server_handles,
                                std::vector<std::uint32_t>& client_handles) const;
  // Queues the newest value of every reporting item once more.
  StatusCode resend_data(std::uint32_t session_id, std::uint32_t subscription_id);

  // ---- Publishing
  // Acknowledges, then answers at once (a late subscription, a status
  // change, no subscription) or parks the request. `max_response_size` is
  // the largest encoded response the client's channel can carry (0: no
  // limit); the answer's notifications are cut to fit it, the rest follow
  // with moreNotifications.
  void publish(std::uint32_t session_id, const PublishRequest& request, Responder respond,
               Clock::time_point now, std::size_t max_response_size = 0);
  RepublishResponse republish(std::uint32_t session_id, const RepublishRequest& request);
  // The Cancel service: parked requests of the session with this request
  // handle are answered BadRequestCancelledByClient; returns how many.
  std::uint32_t cancel(std::uint32_t session_id, std::uint32_t request_handle);
  // Runs the publishing cycles that are due, after answering parked
  // requests that outlived their timeoutHint with BadTimeout; returns when
  // the next cycle or time-out is due (nullopt: none). Items that end by lifetime expiry are
  // returned in `ended`.
  std::optional<Clock::time_point> tick(Clock::time_point now, std::vector<EndedItem>& ended);

  // ---- Values
  void notify(std::span<const DataChange> changes);
  void notify(std::span<const KeyedChange> changes);
  // Items of stack-sampled nodes whose sampling time has come.
  std::vector<SampleRequest> due_samples(Clock::time_point now);
  void apply_samples(std::span<const std::pair<ItemHandle, DataValue>> samples);

  // Server-wide figures for the diagnostics summary.
  struct Summary {
    std::uint32_t subscriptions = 0;         // now
    std::uint32_t cumulated = 0;             // since the start
    std::uint32_t publishing_intervals = 0;  // distinct ones in use now
  };
  Summary summary() const;
  // How many monitored items were listed and unlisted since the start: the
  // server gives freed memory back after a mass of them (read without the
  // lock).
  std::uint64_t item_turnover() const { return item_turnover_.load(std::memory_order_relaxed); }

  // What a subscription has done over its life, for its diagnostics (OPC UA
  // Part 5, 12.15); counted under the engine's lock.
  struct SubscriptionCounters {
    std::uint32_t modify = 0;
    std::uint32_t enable = 0;
    std::uint32_t disable = 0;
    std::uint32_t republish_requests = 0;
    std::uint32_t republished_messages = 0;
    std::uint32_t publish_requests = 0;  // that took a message of it
    std::uint32_t data_change_notifications = 0;
    std::uint32_t late = 0;  // times it became late
    std::uint32_t discarded_messages = 0;
    std::uint32_t queue_overflows = 0;
  };

  // What each subscription's diagnostics show that the engine knows; the
  // caller adds the session's node id.
  struct SubscriptionFigures {
    std::uint32_t session_id = 0;
    std::uint32_t subscription_id = 0;
    std::uint8_t priority = 0;
    double publishing_interval = 0;
    std::uint32_t max_keep_alive_count = 0;
    std::uint32_t max_lifetime_count = 0;
    std::uint32_t max_notifications_per_publish = 0;
    bool publishing_enabled = false;
    std::uint32_t current_keep_alive_count = 0;
    std::uint32_t current_lifetime_count = 0;
    std::uint32_t unacknowledged_message_count = 0;
    std::uint32_t monitored_item_count = 0;
    std::uint32_t disabled_monitored_item_count = 0;
    std::uint32_t next_sequence_number = 0;
    SubscriptionCounters counters;
  };
  std::vector<SubscriptionFigures> subscription_figures() const;
  // Sessions with Publish requests waiting: session id, how many.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> parked_requests() const;

  // Counts without waiting for the lock (nullopt: the lock is busy); a
  // session without subscriptions counts zero.
  std::optional<SubscriptionCounts> try_counts(std::uint32_t session_id) const;

 private:
  struct Item;
  struct Subscription;
  struct SessionState;
  struct Parked {
    std::uint32_t request_handle = 0;
    // From the request's timeoutHint; a request kept past it is answered
    // BadTimeout and the next one is used (OPC UA Part 4, 7.33).
    Clock::time_point deadline = Clock::time_point::max();
    std::vector<StatusCode> results;
    std::size_t max_response_size = 0;  // 0: no limit
    Responder respond;
  };
  using Outbox = std::vector<std::pair<Responder, PublishResponse>>;
  // The items watching one node, in the order they were added, except that
  // a removed one takes the last one's place. Nearly every node has a
  // single watcher, kept inline; more go to the heap together.
  class Watchers {
   public:
    Watchers() = default;
    Watchers(const Watchers&) = delete;
    Watchers& operator=(const Watchers&) = delete;
    ~Watchers() { delete many(); }

    bool empty() const { return bits_ == 0; }
    // Each item keeps its position in the list, so that it leaves in
    // constant time however many items watch the node.
    void push_back(Item* item);
    void remove(Item* item);
    template <class F>
    void for_each(F&& f) const {
      if (const auto* list = many()) {
        for (auto* item : *list) f(*item);
      } else if (bits_ != 0) {
        f(*one());
      }
    }

   private:
    // One item, or with the low bit set the list of two or more: an index
    // entry per watched node stays at one word.
    static constexpr std::uintptr_t kMany = 1;
    Item* one() const { return reinterpret_cast<Item*>(bits_); }
    std::vector<Item*>* many() const {
      return bits_ & kMany ? reinterpret_cast<std::vector<Item*>*>(bits_ & ~kMany) : nullptr;
    }
    std::uintptr_t bits_ = 0;
  };

  NodeId node_of(const Item& item) const;
  // The node id of a slot's key, and whether the key names `node`.
  NodeId slot_node(std::uint32_t slot) const;
  bool slot_names(std::uint32_t slot, const NodeId& node) const;
  // The text of the slot's node id when a manager lent it; null otherwise.
  const LentText* lent_text(std::uint32_t slot) const {
    return slot < lent_.size() && lent_[slot] ? &lent_[slot] : nullptr;
  }
  // Takes the manager's text of the slot's node id instead of its copy.
  void borrow_text(std::uint32_t slot, const LentText& lent);
  // The slot of a key, made when there is none yet.
  std::uint32_t slot_for(const NodeId& node, AttributeId attribute);
  // Frees the slot (its key goes stale) once nothing watches or pins it.
  void release_if_unused(std::uint32_t slot);
  void unpin(std::uint32_t slot);
  static const std::shared_ptr<NodeManager>& manager_of(const Item& item);
  // Starts and ends waiting for changes to the nodes of items being created.
  void await_changes(PendingItem& item);
  void create_done(const PendingItem& item);
  Subscription* find_subscription(std::uint32_t session_id, std::uint32_t id);
  // The subscription a monitored-item call names, or null with the call's
  // service result set (unknown subscription, or nothing to do).
  Subscription* item_call_subscription(std::uint32_t session_id, std::uint32_t subscription_id,
                                       bool nothing_to_do, ResponseHeader& header);
  SessionState& session(std::uint32_t id);
  // A new value of the item's node: its index range applied, then enqueued.
  void offer(Item& item, const DataValue& value);
  // Filters and queues a value that is already the item's part.
  void enqueue(Item& item, const DataValue& value);
  void push(Item& item, const DataValue& value);
  void make_ready(Item& item);
  // Takes an item out of the index and the sampled list; its manager hears
  // of it through `ended`.
  void unlist_item(Item& item, std::vector<EndedItem>& ended);
  void end_item(Subscription& sub, Item& item, std::vector<EndedItem>& ended);
  void add_sampled(Item& item);
  void remove_sampled(Item& item);
  // Subscriptions taken out of the tables, whose items are still listed.
  using Detached = std::vector<std::unique_ptr<Subscription>>;
  std::unique_ptr<Subscription> detach_subscription(std::uint32_t id);
  // Unlists the items of `dying` in batches, letting go of the lock between
  // them. The caller frees `dying` after releasing the lock.
  void end_detached(std::unique_lock<std::mutex>& lock, Detached& dying,
                    std::vector<EndedItem>& ended);
  bool has_reportable(const Subscription& sub) const;
  // Answers `parked` with a message of `sub`: data when there is some and
  // publishing is on, else a keep-alive.
  void send(Subscription& sub, Parked parked, Outbox& out, Clock::time_point now);
  // Subscriptions whose lifetime ran out go to `expired`.
  void cycle(Subscription& sub, Clock::time_point now, Outbox& out, Detached& expired);
  // A message (or keep-alive) is due and no Publish request waits.
  static void become_late(Subscription& sub);
  PublishResponse response_for(Parked& parked) const;
  // Answers the session's parked requests whose time-out has passed.
  void expire_parked(SessionState& s, Clock::time_point now, Outbox& out);
  static void deliver(Outbox& out);

  EngineLimits limits_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::uint32_t next_subscription_id_ = 1;
  std::map<std::uint32_t, std::unique_ptr<Subscription>> subscriptions_;
  std::unordered_map<std::uint32_t, std::unique_ptr<SessionState>> sessions_;
  // Watched node attributes: each key has a slot, which items and keys
  // handed to managers address by number. A slot lives while items watch
  // it or creates pin it; a freed slot is reused under a new generation.
  // A slot holds its key itself; the index finds it by an 8-byte entry
  // instead of a map node of its own per key.
  struct Slot {
    NodeId node_id;  // with `attribute_id` the key, while `used`
    AttributeId attribute_id = AttributeId::Value;
    std::uint32_t generation = 1;
    Watchers watchers;
    std::uint32_t pins = 0;  // creates in flight
    bool used = false;
  };
  // Open addressing with linear probing: an entry is a slot number (plus
  // one; 0 is an empty entry) and the key's hash.
  class SlotIndex {
   public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static std::uint32_t hash_of(const NodeId& node, AttributeId attribute) noexcept;
    // The slot of a key of `hash` for which `names(slot)` holds.
    template <class Names>
    std::uint32_t find(std::uint32_t hash, const Names& names) const;
    void insert(std::uint32_t slot, std::uint32_t hash);
    void erase(std::uint32_t slot, std::uint32_t hash);
    void clear() {
      table_.clear();
      used_ = 0;
    }

   private:
    struct Entry {
      std::uint32_t slot_plus_one = 0;
      std::uint32_t hash = 0;
    };
    std::vector<Entry> table_;  // a power of two long, at most 3/4 used
    std::size_t used_ = 0;
  };
  SlotIndex index_;
  // Pooled, as they are made in bulk by large creates (see RecordPool).
  PooledDeque<Slot> slots_;
  // By slot, the text a manager lent for the slot's String node id; the
  // slot's `node_id` then keeps only the namespace (a numeric id 0). Grown
  // only once some manager lends, so that a server whose managers never do
  // pays nothing per slot.
  PooledDeque<LentText> lent_;
  std::vector<std::uint32_t> free_slots_;
  // The slot a key names while it is good; null for a stale or empty key.
  const Slot* live_slot(const NotifyKey& key) const;
  // Hands a change to every watcher of the slot (under the lock).
  void notify_slot(std::uint32_t slot, const DataValue& value);
  // Subscriptions whose items `end_detached` is unlisting.
  std::vector<Subscription*> detaching_;
  // Monitored items listed, and those promised to creates in flight.
  std::size_t item_count_ = 0;
  std::size_t items_in_flight_ = 0;
  std::atomic<std::uint64_t> item_turnover_{0};  // changed under the lock
  // Items whose node the stack samples itself, so that a tick looks only at
  // those and not at every item the application feeds through the cache.
  std::vector<Item*> sampled_;
  // While creates are with their managers, the newest change of each of
  // their nodes that changed meanwhile, for the items those creates will
  // add: by node, how many items being created wait for it and its newest
  // change. Only these nodes are kept, so that a create during a large batch
  // does not copy the whole batch.
  struct Awaited {
    std::uint32_t items = 0;
    std::optional<DataValue> newest;
  };
  std::unordered_map<Key, Awaited, KeyHash, KeyEqual> awaited_;
  // Items being created whose managers may alias them; while there are any,
  // the newest change of every node is kept (their keys are not known yet).
  std::size_t aliasing_in_flight_ = 0;
  std::unordered_map<Key, DataValue, KeyHash, KeyEqual> recent_;
  // Measures notifications against a response size limit.
  Encoder measure_;
};

// DataChangeFilter (OPC UA Part 4, 7.22.2): whether `value` counts as a
// change against `last` (nothing yet: always).
bool passes_filter(const DataChangeFilter& filter, const std::optional<DataValue>& last,
                   const DataValue& value);

// The encoded size of a MonitoredItemNotification carrying `value`, when it
// can be told without encoding it: no value, an empty one or a fixed-size
// scalar. Nullopt for everything else (strings, arrays, structures...).
std::optional<std::size_t> fixed_notification_size(const DataValue& value);

}  // namespace opcua::subscription
