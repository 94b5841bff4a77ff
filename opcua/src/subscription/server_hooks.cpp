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

// Copies the server's limits into the engine's, through clamp_u32, for the six count limits. Every
// field not set here keeps its EngineLimits default, so the publishing and sampling interval
// bounds, keep-alive, lifetime and queue limits are always the engine's own defaults (for example
// a 50 ms minimum publishing interval).
void ServerCore::init_subscriptions(std::size_t own_managers) {
  const auto& l = settings_.limits;
  subscription::EngineLimits limits;
  limits.max_subscriptions_per_session = clamp_u32(l.max_subscriptions_per_session);
  limits.max_monitored_items_per_sub = clamp_u32(l.max_monitored_items_per_sub);
  limits.max_notifications_per_publish = clamp_u32(l.max_notifications_per_publish);
  limits.max_pending_publish_requests = clamp_u32(l.max_pending_publish_requests);
  limits.max_subscriptions = clamp_u32(l.max_subscriptions);
  limits.max_monitored_items = clamp_u32(l.max_monitored_items);
  // Copied as a double without clamping; 0 keeps the engine's meaning of no lifetime bound.
  limits.max_lifetime_ms = l.max_subscription_lifetime_ms;
  subscriptions_ = std::make_shared<subscription::SubscriptionService>(
      std::make_shared<subscription::Engine>(limits), managers_, own_managers);
  subscriptions_->name_limits(settings_.limit_keys.max_monitored_items_per_sub,
                              settings_.limit_keys.max_monitored_items);
}

// With no subscription service, the cache is built from a null pointer rather than left unset.
SubscriptionCache ServerCore::subscription_cache() const {
  return subscriptions_ ? subscriptions_->cache() : SubscriptionCache(nullptr);
}

// Only the session id and the server are filled in. The calls below without an argument rely on
// the declaration's default for session_id.
RequestContext ServerCore::internal_context(std::uint32_t session_id) const {
  RequestContext context;
  context.session_id = session_id;
  context.server = this;
  return context;
}

// Without a service every session counts zero, so this gives a value. Only the engine's try_counts
// gives nullopt, when its lock is busy.
std::optional<SubscriptionCounts> ServerCore::subscription_counts(std::uint32_t session_id) const {
  if (!subscriptions_) return SubscriptionCounts{};
  return subscriptions_->engine()->try_counts(session_id);
}

// The order is subscriptions now, cumulated since the start, distinct publishing intervals in use.
std::array<std::uint32_t, 3> ServerCore::subscription_summary() const {
  if (!subscriptions_) return {0, 0, 0};
  const auto s = subscriptions_->engine()->summary();
  return {s.subscriptions, s.cumulated, s.publishing_intervals};
}

namespace {

// The wall-clock time of a steady-clock instant in the past.
DateTime wall_time_of(std::chrono::steady_clock::time_point t) {
  // Measures how long ago t was on the steady clock and takes that span from the system clock's
  // now. An activity 3 s ago reads as wall time minus 3 s, even if the wall clock was set since
  // then.
  const auto ago = std::chrono::steady_clock::now() - t;
  return DateTime::from_system_time(
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(ago));
}

ServiceCounterDataType counter_value(const ServiceCounter& c) {
  return {c.total.load(std::memory_order_relaxed), c.errors.load(std::memory_order_relaxed)};
}

// The counters of the services, in CountedService's order.
using Diagnostics = SessionDiagnosticsDataType;
// The index into this table is the service's position in CountedService. The static_assert below
// checks only the count, so a reordered entry would silently file one service's counts under
// another's field.
constexpr ServiceCounterDataType Diagnostics::*kServiceCounters[] = {
    &Diagnostics::read_count,
    &Diagnostics::history_read_count,
    &Diagnostics::write_count,
    &Diagnostics::history_update_count,
    &Diagnostics::call_count,
    &Diagnostics::create_monitored_items_count,
    &Diagnostics::modify_monitored_items_count,
    &Diagnostics::set_monitoring_mode_count,
    &Diagnostics::set_triggering_count,
    &Diagnostics::delete_monitored_items_count,
    &Diagnostics::create_subscription_count,
    &Diagnostics::modify_subscription_count,
    &Diagnostics::set_publishing_mode_count,
    &Diagnostics::publish_count,
    &Diagnostics::republish_count,
    &Diagnostics::transfer_subscriptions_count,
    &Diagnostics::delete_subscriptions_count,
    &Diagnostics::add_nodes_count,
    &Diagnostics::add_references_count,
    &Diagnostics::delete_nodes_count,
    &Diagnostics::delete_references_count,
    &Diagnostics::browse_count,
    &Diagnostics::browse_next_count,
    &Diagnostics::translate_browse_paths_to_node_ids_count,
    &Diagnostics::query_first_count,
    &Diagnostics::query_next_count,
    &Diagnostics::register_nodes_count,
    &Diagnostics::unregister_nodes_count,
};
static_assert(std::size(kServiceCounters) == kCountedServices);

}  // namespace

// The engine's figures and parked counts are taken once, each under the engine's lock, before
// sessions are listed. A session made after that shows no subscriptions, and figures of a session
// already gone match no entry. Each session scans the whole figure list.
std::vector<SessionDiagnosticsDataType> ServerCore::session_diagnostics() const {
  std::vector<subscription::Engine::SubscriptionFigures> subscriptions;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> parked;
  if (subscriptions_) {
    subscriptions = subscriptions_->engine()->subscription_figures();
    parked = subscriptions_->engine()->parked_requests();
  }
  std::vector<SessionDiagnosticsDataType> out;
  for (const auto& entry : sessions_->all()) {
    auto& d = out.emplace_back();
    const auto details = entry->session->details();
    d.session_id = entry->session_node_id;
    d.session_name = String(details.session_name);
    d.server_uri = String(settings_.application_uri);
    d.endpoint_url = String(details.endpoint_url);
    d.actual_session_timeout = static_cast<double>(entry->session->timeout().count());
    d.client_connection_time = DateTime::from_system_time(entry->connected);
    d.client_last_contact_time = wall_time_of(entry->session->last_activity());
    {
      std::lock_guard lock(entry->mutex);
      d.client_description = entry->client_description;
      d.locale_ids = entry->locale_ids;
      d.max_response_message_size = entry->max_response_message_size;
    }
    for (const auto& f : subscriptions) {
      if (f.session_id != entry->id()) continue;
      ++d.current_subscriptions_count;
      d.current_monitored_items_count += f.monitored_item_count;
    }
    // Sessions with no parked requests keep the field at zero. If a session appeared twice, its
    // last count would win.
    for (const auto& [id, count] : parked)
      if (id == entry->id()) d.current_publish_requests_in_queue = count;
    d.total_request_count = counter_value(entry->requests);
    d.unauthorized_request_count = entry->unauthorized_requests.load(std::memory_order_relaxed);
    // Walks the service counters in the same order as kServiceCounters, reading each atomically
    // but not as one snapshot.
    for (std::size_t i = 0; i < kCountedServices; ++i)
      d.*kServiceCounters[i] = counter_value(entry->services[i]);
  }
  return out;
}

// True only when the session exists, is activated, runs SignAndEncrypt, and its user token id
// names a configured token that grants diagnostics_access. The token id is copied under the
// session's mutex; the token lookup runs after the lock is released. A token id not among the
// configured tokens gives false.
bool ServerCore::may_read_security_diagnostics(const RequestContext* context) const {
  if (!context) return false;
  const auto entry = sessions_->find_by_id(context->session_id);
  if (!entry) return false;
  std::string token_id;
  {
    std::lock_guard lock(entry->mutex);
    if (!entry->activated || entry->mode != MessageSecurityMode::SignAndEncrypt) return false;
    token_id = entry->user_token_id;
  }
  for (const auto& [id, token] : settings_.user_tokens)
    if (id == token_id) return token.diagnostics_access;
  return false;
}

std::vector<SessionSecurityDiagnosticsDataType> ServerCore::session_security_diagnostics() const {
  std::vector<SessionSecurityDiagnosticsDataType> out;
  // The session's lock_guard lives for the rest of each iteration, so both early continues release
  // it.
  for (const auto& entry : sessions_->all()) {
    auto& d = out.emplace_back();
    d.session_id = entry->session_node_id;
    d.encoding = String("UA Binary");
    d.transport_protocol =
        String("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    std::lock_guard lock(entry->mutex);
    d.security_mode = entry->mode;
    d.security_policy_uri = String(entry->security_policy_uri);
    if (entry->client_certificate)
      d.client_certificate = ByteString(entry->client_certificate->der());
    // A session not yet activated reports only its channel's security and certificate; its
    // authentication mechanism and user stay empty.
    if (!entry->activated) continue;
    // The user of a user-name token by name; the anonymous user has none.
    // A session keeps its user (another one may not take it over), so its
    // history is that one user.
    if (entry->user_token_id == kAnonymousTokenId) {
      d.authentication_mechanism = String("Anonymous");
      continue;
    }
    d.authentication_mechanism = String("UserName");
    // Every configured token is checked and the last match wins. With no match the user id stays
    // empty and the history holds that one empty string.
    for (const auto& [id, token] : settings_.user_tokens)
      if (id == entry->user_token_id) d.client_user_id_of_session = String(token.user_name);
    d.client_user_id_history = {d.client_user_id_of_session};
  }
  return out;
}

std::vector<SubscriptionDiagnosticsDataType> ServerCore::subscription_diagnostics() const {
  if (!subscriptions_) return {};
  // A single snapshot of all subscriptions; each one is then matched to its session's node id.
  const auto figures = subscriptions_->engine()->subscription_figures();
  std::vector<SubscriptionDiagnosticsDataType> out;
  out.reserve(figures.size());
  for (const auto& f : figures) {
    // A subscription whose session has just gone is left out.
    const auto entry = sessions_->find_by_id(f.session_id);
    if (!entry) continue;
    auto& d = out.emplace_back();
    d.session_id = entry->session_node_id;
    d.subscription_id = f.subscription_id;
    d.priority = f.priority;
    d.publishing_interval = f.publishing_interval;
    d.max_keep_alive_count = f.max_keep_alive_count;
    d.max_lifetime_count = f.max_lifetime_count;
    d.max_notifications_per_publish = f.max_notifications_per_publish;
    d.publishing_enabled = f.publishing_enabled;
    d.current_keep_alive_count = f.current_keep_alive_count;
    d.current_lifetime_count = f.current_lifetime_count;
    d.unacknowledged_message_count = f.unacknowledged_message_count;
    d.monitored_item_count = f.monitored_item_count;
    d.disabled_monitored_item_count = f.disabled_monitored_item_count;
    d.next_sequence_number = f.next_sequence_number;
    const auto& c = f.counters;
    d.modify_count = c.modify;
    d.enable_count = c.enable;
    d.disable_count = c.disable;
    d.republish_request_count = c.republish_requests;
    // Each Republish asks for one message.
    d.republish_message_request_count = c.republish_requests;
    d.republish_message_count = c.republished_messages;
    d.publish_request_count = c.publish_requests;
    d.data_change_notifications_count = c.data_change_notifications;
    // data_change_notifications also fills the total, as the engine counts no other kind of
    // notification.
    d.notifications_count = c.data_change_notifications;  // no events here
    d.late_publish_request_count = c.late;
    d.discarded_message_count = c.discarded_messages;
    d.monitoring_queue_overflow_count = c.queue_overflows;
  }
  return out;
}

void ServerCore::start_subscription_clock(asio::io_context& io) {
  if (!subscriptions_) return;
  // The clock holds only a weak pointer. Its stop predicate turns true once the core is destroyed
  // or cancelled, so the running clock never keeps the core alive.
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

// ids fills next with the bound below which the listed sessions lie. It is read before the engine
// closes anything, so a session made meanwhile has an id at or above next and is left alone.
asio::awaitable<void> ServerCore::end_orphaned_subscriptions() {
  if (!subscriptions_) co_return;
  std::uint32_t next = 0;
  auto live = sessions_->ids(next);
  co_await subscriptions_->close_sessions_except(internal_context(), std::move(live), next);
}

// Serves GetMonitoredItems and ResendData. Arguments are checked in order: none, more than one,
// then type. Only a type mismatch sets a per-argument result.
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
  // With no subscription service no subscription id can be valid.
  if (!subscriptions_) {
    item.status = status::BadSubscriptionIdInvalid;
    return;
  }
  auto& engine = *subscriptions_->engine();
  // Any method id other than GetMonitoredItems that reaches here is handled as ResendData. Output
  // arguments are set only on a good status, with the handle arrays in matching order.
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

// Runs the engine's shutdown on a private io_context, and run() returns only once that coroutine
// has finished. The caller therefore blocks until every item has ended at its manager.
void ServerCore::stop_subscriptions() {
  if (!subscriptions_) return;
  // The managers' deletes never wait, so a private executor finishes them.
  asio::io_context io;
  asio::co_spawn(io, subscriptions_->shutdown(internal_context()), asio::detached);
  io.run();
}

}  // namespace opcua::server

namespace opcua {

// Forwards to the core, which gives a null-built cache when subscriptions are not set up.
SubscriptionCache ServerHandle::subscription_cache() const {
  return core_->subscription_cache();
}

}  // namespace opcua
