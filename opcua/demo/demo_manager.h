#pragma once

// The demo address space in namespace "urn:korvo:demo": a folder "Demo" under
// Objects with a counter, two writable variables, a reset method, the number
// of monitored items on its nodes and a folder of N changing Double
// variables. Monitored items get their values through the subscription
// cache: writes at once, the counter and the folder's variables from a
// feeding thread (`feed`, or `push` for a fixed rate of changes).

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "opcua/node_manager.h"
#include "opcua/subscription.h"

namespace demo {

class DemoManager final : public opcua::NodeManager {
 public:
  static constexpr const char* kNamespaceUri = "urn:korvo:demo";

  // `id_pad` filler characters lengthen the node ids of the Many folder's
  // variables ("Demo/Many/" + filler + "V<n>"), so that a read of them
  // carries ids as long as another server's.
  DemoManager(std::uint16_t ns, int variables, std::size_t id_pad = 0);

  bool is_own_node(const opcua::NodeId& node) const override {
    return node.namespace_index() == ns_;
  }
  std::string manager_name() const override { return "demo"; }
  // Every item is keyed under its own node.
  bool may_key_elsewhere(const opcua::NodeId&) const override { return false; }
  std::vector<opcua::NamespaceMetadata> user_namespaces(
      const opcua::RequestContext&) const override;

  asio::awaitable<void> describe_external_nodes(
      const opcua::RequestContext&, std::span<opcua::ExternalNodeRequest* const> requests) override;
  asio::awaitable<void> read(const opcua::RequestContext&, double, opcua::TimestampsToReturn,
                             std::span<opcua::ReadItem* const> items) override;
  // Every value is at hand: a read never waits.
  bool read_at_once(const opcua::RequestContext&, double, opcua::TimestampsToReturn,
                    std::span<opcua::ReadItem* const> items) override;
  asio::awaitable<void> write(const opcua::RequestContext&,
                              std::span<opcua::WriteItem* const> items) override;
  asio::awaitable<void> browse(const opcua::RequestContext& context,
                               std::span<opcua::BrowseNode* const> nodes) override;
  asio::awaitable<void> call(const opcua::RequestContext&,
                             std::span<opcua::CallItem* const> items) override;
  asio::awaitable<void> create_monitored_items(
      const opcua::RequestContext&, std::span<opcua::CreateMonitoredItem* const> items) override;
  asio::awaitable<void> delete_monitored_items(
      const opcua::RequestContext&, std::span<opcua::MonitoredItemRef* const> items) override;

  // Where changed values go; set before the server runs.
  void attach(opcua::SubscriptionCache cache) { cache_.emplace(std::move(cache)); }
  // Hands over what changed since the last call: the counter when it
  // ticked, the folder's variables when their second turned (nothing of
  // those in push mode). Called by one thread.
  void feed();
  // Push mode: from now on the folder's variables change only here; each
  // call gives every one of them its next value in one batch.
  void push();
  void set_push_mode() { push_mode_ = true; }
  // Stored mode: every variable of the folder keeps its value, found by
  // node id on a read, as a manager of real nodes does (otherwise a read
  // computes it from the node id). Set before the server runs.
  void set_stored_mode();

 private:
  enum class Kind {
    Unknown,
    Folder,
    Counter,
    Double,
    String,
    Reset,
    Many,
    ManyVariable,
    MonitoredItems,
    User  // the reading session's user token id
  };
  struct Node {
    Kind kind = Kind::Unknown;
    int index = 0;
    std::string name;  // empty for a variable of "Demo/Many": see `name_of`
  };
  // The time of a read: every value of one call carries the same.
  struct Stamp {
    std::int64_t ms = 0;  // since the start
    opcua::DateTime at;
  };
  Node parse(const opcua::NodeId& id) const;
  static std::string name_of(const Node& node);
  Stamp stamp() const;
  opcua::NodeId id(const std::string& text) const { return opcua::NodeId(ns_, text); }
  opcua::DataValue attribute(const Node& node, const opcua::NodeId& id,
                             opcua::AttributeId attribute, const Stamp& stamp) const;
  opcua::DataValue value(const Node& node, const Stamp& stamp) const;
  opcua::BrowseReference reference(const opcua::NodeId& type, bool forward, const Node& target,
                                   const std::string& target_id) const;
  // The folder's variables change: hands the batch over (by key to the
  // variables that items watch) and keeps the values in stored mode.
  void publish_many(double offset, opcua::DateTime at);

  std::uint16_t ns_;
  int variables_;
  std::string many_prefix_;  // of a Many variable's id, up to its number
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> counter_base_ms_{0};
  std::atomic<std::int64_t> monitored_items_{0};
  std::optional<opcua::SubscriptionCache> cache_;
  bool push_mode_ = false;
  std::atomic<std::uint64_t> push_step_{0};
  // Last values handed over by `feed`.
  std::vector<opcua::NodeId> many_ids_;
  std::optional<opcua::Variant> fed_counter_;
  std::int64_t fed_second_ = -1;
  std::vector<opcua::DataChange> feed_batch_;  // used by `feed` only
  // Per variable of the folder: the key its items' creates handed out and
  // how many items watch it (no key while none does).
  struct Watched {
    opcua::NotifyKey key;
    std::uint32_t items = 0;
  };
  std::mutex watched_mutex_;
  std::vector<Watched> watched_;
  std::vector<opcua::KeyedChange> keyed_batch_;  // used by `publish_many` only
  // Stored mode: the variables' values, by variable and by node id.
  bool stored_mode_ = false;
  mutable std::shared_mutex stored_mutex_;
  std::vector<opcua::DataValue> stored_;
  std::unordered_map<opcua::NodeId, int> stored_index_;
  std::int64_t fed_items_ = -1;
  std::mutex feed_mutex_;     // a feed from reading to handing over
  mutable std::mutex mutex_;  // the writable values; held while their changes go out
  double double_value_ = 0;
  std::string string_value_;
};

}  // namespace demo
