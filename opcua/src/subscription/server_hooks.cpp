// The server's side of subscriptions: the engine with the server's limits,
// the publishing clock on the server's threads, the end of a timed-out
// session's subscriptions and the shutdown that ends every item at its
// manager.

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
