// The server's side of subscriptions: the engine with the server's limits,
// the publishing clock on the server's threads, the end of a timed-out
// session's subscriptions and the shutdown that ends every item at its
// manager.

#include "opcua/ns0_ids.h"
#include "opcua/status_codes.h"
#include "server/server_core.h"
#include "server/session_manager.h"
#include "subscription/service.h"

namespace opcua::server {

void ServerCore::init_subscriptions(std::size_t own_managers) {
  const auto& l = settings_.limits;
  subscription::EngineLimits limits;
  limits.max_subscriptions_per_session = clamp_u32(l.max_subscriptions_per_session);
  limits.max_monitored_items_per_sub = clamp_u32(l.max_monitored_items_per_sub);
  limits.max_notifications_per_publish = clamp_u32(l.max_notifications_per_publish);
  limits.max_pending_publish_requests = clamp_u32(l.max_pending_publish_requests);
  limits.max_subscriptions = clamp_u32(l.max_subscriptions);
  limits.max_monitored_items = clamp_u32(l.max_monitored_items);
  limits.max_lifetime_ms = l.max_subscription_lifetime_ms;
  subscriptions_ = std::make_shared<subscription::SubscriptionService>(
      std::make_shared<subscription::Engine>(limits), managers_, own_managers);
}

SubscriptionCache ServerCore::subscription_cache() const {
  return subscriptions_ ? subscriptions_->cache() : SubscriptionCache(nullptr);
}

RequestContext ServerCore::internal_context(std::uint32_t session_id) const {
  RequestContext context;
  context.session_id = session_id;
  context.server = this;
  return context;
}

std::optional<SubscriptionCounts> ServerCore::subscription_counts(std::uint32_t session_id) const {
  if (!subscriptions_) return SubscriptionCounts{};
  return subscriptions_->engine()->try_counts(session_id);
}

std::array<std::uint32_t, 3> ServerCore::subscription_summary() const {
  if (!subscriptions_) return {0, 0, 0};
  const auto s = subscriptions_->engine()->summary();
  return {s.subscriptions, s.cumulated, s.publishing_intervals};
}

void ServerCore::start_subscription_clock(asio::io_context& io) {
  if (!subscriptions_) return;
  std::weak_ptr<ServerCore> weak = weak_from_this();
  asio::co_spawn(io,
                 subscriptions_->run_clock(internal_context(),
                                           [weak] {
                                             const auto core = weak.lock();
                                             return !core || core->cancelled();
                                           }),
                 asio::detached);
}

asio::awaitable<void> ServerCore::end_session_subscriptions(std::uint32_t session_id) {
  if (subscriptions_) co_await subscriptions_->close_session(internal_context(session_id));
}

asio::awaitable<void> ServerCore::end_orphaned_subscriptions() {
  if (!subscriptions_) co_return;
  std::uint32_t next = 0;
  auto live = sessions_->ids(next);
  co_await subscriptions_->close_sessions_except(internal_context(), std::move(live), next);
}

void ServerCore::call_server_method(const RequestContext& context, CallItem& item) {
  // Both take one argument, the subscription id (OPC UA Part 5, 9.1, 9.2).
  if (item.input_arguments.empty()) {
    item.status = status::BadArgumentsMissing;
    return;
  }
  if (item.input_arguments.size() > 1) {
    item.status = status::BadTooManyArguments;
    return;
  }
  const auto* id = item.input_arguments[0].get_if<std::uint32_t>();
  if (!id) {
    item.status = status::BadInvalidArgument;
    item.input_argument_results = {status::BadTypeMismatch};
    return;
  }
  item.input_argument_results = {status::Good};
  if (!subscriptions_) {
    item.status = status::BadSubscriptionIdInvalid;
    return;
  }
  auto& engine = *subscriptions_->engine();
  if (item.method_id == NodeId(0, ns0::Server_GetMonitoredItems)) {
    std::vector<std::uint32_t> server_handles;
    std::vector<std::uint32_t> client_handles;
    item.status =
        engine.monitored_items_of(context.session_id, *id, server_handles, client_handles);
    if (item.status.is_good())
      item.output_arguments = {Variant::array(std::move(server_handles)),
                               Variant::array(std::move(client_handles))};
  } else {
    item.status = engine.resend_data(context.session_id, *id);
  }
}

void ServerCore::stop_subscriptions() {
  if (!subscriptions_) return;
  // The managers' deletes never wait, so a private executor finishes them.
  asio::io_context io;
  asio::co_spawn(io, subscriptions_->shutdown(internal_context()), asio::detached);
  io.run();
}

}  // namespace opcua::server

namespace opcua {

SubscriptionCache ServerHandle::subscription_cache() const {
  return core_->subscription_cache();
}

}  // namespace opcua
