#pragma once

// The subscription and monitored-item services over the engine, with the
// calls into the node managers that own the monitored nodes. No engine lock
// is held while a manager works.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// asio after the standard library: asio picks how it allocates by what the
// library's configuration, once seen, says, and every translation unit must
// pick the same.
#include <asio.hpp>

#include "opcua/node_manager.h"
#include "server/log_limiter.h"
#include "subscription/engine.h"

namespace opcua::subscription {

class SubscriptionService {
 public:
  // `managers` in routing order; the nodes of the first `stack_managers` of
  // them (the stack's own) are sampled by the stack through their `read`,
  // those of the others arrive only as initial values and through the cache.
  SubscriptionService(std::shared_ptr<Engine> engine,
                      std::vector<std::shared_ptr<NodeManager>> managers,
                      std::size_t stack_managers);

  const std::shared_ptr<Engine>& engine() const { return engine_; }
  // The settings that set the per-subscription and the server-wide item
  // limits, named in the warning about items they refused; an empty name:
  // no setting changes that limit.
  void name_limits(std::string per_subscription, std::string server_wide);
  SubscriptionCache cache() const { return SubscriptionCache(engine_); }

  CreateSubscriptionResponse create_subscription(const RequestContext& context,
                                                 const CreateSubscriptionRequest& request);
  ModifySubscriptionResponse modify_subscription(const RequestContext& context,
                                                 const ModifySubscriptionRequest& request);
  SetPublishingModeResponse set_publishing_mode(const RequestContext& context,
                                                const SetPublishingModeRequest& request);
  asio::awaitable<DeleteSubscriptionsResponse> delete_subscriptions(
      const RequestContext& context, DeleteSubscriptionsRequest request);
  // Not served: answered with the service result BadServiceUnsupported.
  TransferSubscriptionsResponse transfer_subscriptions(const RequestContext& context,
                                                       const TransferSubscriptionsRequest& request);

  asio::awaitable<CreateMonitoredItemsResponse> create_monitored_items(
      RequestContext context, CreateMonitoredItemsRequest request);
  asio::awaitable<ModifyMonitoredItemsResponse> modify_monitored_items(
      RequestContext context, ModifyMonitoredItemsRequest request);
  asio::awaitable<SetMonitoringModeResponse> set_monitoring_mode(RequestContext context,
                                                                 SetMonitoringModeRequest request);
  SetTriggeringResponse set_triggering(const RequestContext& context,
                                       const SetTriggeringRequest& request);
  asio::awaitable<DeleteMonitoredItemsResponse> delete_monitored_items(
      RequestContext context, DeleteMonitoredItemsRequest request);

  // `max_response_size`: the largest response the client's channel carries
  // (0: no limit).
  void publish(const RequestContext& context, const PublishRequest& request, Responder respond,
               std::size_t max_response_size = 0);
  RepublishResponse republish(const RequestContext& context, const RepublishRequest& request);

  // The session closed or timed out: its subscriptions end with it.
  asio::awaitable<void> close_session(RequestContext context);
  // Ends the subscriptions of sessions below `below` that are not in `live`.
  asio::awaitable<void> close_sessions_except(RequestContext context,
                                              std::vector<std::uint32_t> live, std::uint32_t below);
  // Server shutdown: every item ends at its manager.
  asio::awaitable<void> shutdown(RequestContext context);

  // One step of the publishing and sampling clock: runs what is due and
  // returns when to come again.
  asio::awaitable<Clock::time_point> tick(RequestContext context, Clock::time_point now);

  // Runs `tick` on the executor until `stopped` says so.
  asio::awaitable<void> run_clock(RequestContext context, std::function<bool()> stopped);

  // Tells the owning managers that items ended.
  asio::awaitable<void> end_items(const RequestContext& context, std::vector<EndedItem> ended);

 private:
  Owner owner_of(const NodeId& node) const;
  void warn_of_cut(const LimitCut& cut, std::size_t asked);

  std::shared_ptr<Engine> engine_;
  std::vector<std::shared_ptr<NodeManager>> managers_;
  std::size_t stack_managers_;
  std::string per_subscription_key_ = "max_monitored_items_per_sub";
  std::string server_wide_key_ = "max_monitored_items";
  server::LogLimiter cut_log_;
};

}  // namespace opcua::subscription
