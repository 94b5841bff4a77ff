/*
 * Routes the OPC UA subscription and monitored-item services to the shared Engine, which keeps
 * subscription state, and to the node managers that own the monitored nodes. A call usually goes
 * to the engine first, which returns the items it touched. The service then groups those items
 * with by_manager and awaits each manager in turn through server::call_manager. Creation runs in
 * three steps: prepare_create, then the manager calls and reads, then commit_create, with
 * create_abandoned if any of those throws. Items the engine reports as ended go to end_items so
 * that their managers delete them, and run_clock repeats tick, which samples the stack's own
 * nodes.
 */
#include "subscription/service.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "opcua/log.h"
#include "opcua/status_codes.h"
#include "server/manager_call.h"

namespace opcua::subscription {

namespace {

// Groups items by their manager, keeping the request order within a group.
// The lambdas over a group name its parts in their captures: clang before 16
// cannot capture a structured binding.
template <class T>
std::vector<std::pair<NodeManager*, std::vector<T*>>> by_manager(
    std::vector<std::pair<NodeManager*, T*>> items) {
  // A linear search over a vector keeps the groups in the order of each manager's first item. For
  // example, (A,x),(B,y),(A,z) gives [(A,[x,z]),(B,[y])].
  std::vector<std::pair<NodeManager*, std::vector<T*>>> groups;
  for (auto& [manager, item] : items) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [m = manager](const auto& g) { return g.first == m; });
    if (it == groups.end()) {
      groups.emplace_back(manager, std::vector<T*>{});
      // The iterator from find_if is stale after emplace_back, so it is set to the new last group.
      it = groups.end() - 1;
    }
    it->second.push_back(item);
  }
  return groups;
}

}  // namespace

SubscriptionService::SubscriptionService(std::shared_ptr<Engine> engine,
                                         std::vector<std::shared_ptr<NodeManager>> managers,
                                         std::size_t stack_managers)
    : engine_(std::move(engine)), managers_(std::move(managers)), stack_managers_(stack_managers) {}

void SubscriptionService::name_limits(std::string per_subscription, std::string server_wide) {
  per_subscription_key_ = std::move(per_subscription);
  server_wide_key_ = std::move(server_wide);
}

void SubscriptionService::warn_of_cut(const LimitCut& cut, std::size_t asked) {
  // With nothing refused, the limiter is not consulted, so quiet calls never count toward it.
  if (cut.per_subscription == 0 && cut.server_wide == 0) return;
  // An empty result means the limiter holds this report back. Otherwise the value is printed as
  // the "more such calls" suffix when it is non-zero.
  const auto held = cut_log_.pass();
  if (!held) return;
  const auto set_by = [](const std::string& key) {
    return key.empty() ? std::string("no setting changes it") : fmt::format("set by {}", key);
  };
  std::string limits;
  // Each limit is named only if it refused items, and the two are joined by "; ". For example, a
  // cut of {3, 2} out of 10 asked logs "5 of 10 items refused" followed by both parts.
  if (cut.per_subscription != 0) {
    limits = fmt::format("{} by the limit of {} monitored items per subscription ({})",
                         cut.per_subscription, engine_->limits().max_monitored_items_per_sub,
                         set_by(per_subscription_key_));
  }
  if (cut.server_wide != 0) {
    if (!limits.empty()) limits += "; ";
    limits += fmt::format("{} by the server-wide limit of {} monitored items ({})", cut.server_wide,
                          engine_->limits().max_monitored_items, set_by(server_wide_key_));
  }
  log(LogLevel::Warn, "opcua::subscription",
      "CreateMonitoredItems: {} of {} items refused with BadTooManyMonitoredItems: {}{}",
      cut.per_subscription + cut.server_wide, asked, limits,
      *held ? fmt::format(" ({} more such calls since the last report)", *held) : "");
}

// Managers are asked in routing order, and the first that claims the node owns it. An index below
// stack_managers_ marks the owner as one of the stack's own managers. When no manager claims the
// node, the default Owner has no manager, and tick checks for that before reading.
Owner SubscriptionService::owner_of(const NodeId& node) const {
  for (std::size_t i = 0; i < managers_.size(); ++i)
    if (managers_[i]->is_own_node(node))
      return Owner{managers_[i], i < stack_managers_, managers_[i]->may_key_elsewhere(node)};
  return {};
}

CreateSubscriptionResponse SubscriptionService::create_subscription(
    const RequestContext& context, const CreateSubscriptionRequest& request) {
  return engine_->create_subscription(context.session_id, request, Clock::now());
}

ModifySubscriptionResponse SubscriptionService::modify_subscription(
    const RequestContext& context, const ModifySubscriptionRequest& request) {
  return engine_->modify_subscription(context.session_id, request);
}

SetPublishingModeResponse SubscriptionService::set_publishing_mode(
    const RequestContext& context, const SetPublishingModeRequest& request) {
  return engine_->set_publishing_mode(context.session_id, request);
}

asio::awaitable<DeleteSubscriptionsResponse> SubscriptionService::delete_subscriptions(
    const RequestContext& context, DeleteSubscriptionsRequest request) {
  std::vector<EndedItem> ended;
  auto response = engine_->delete_subscriptions(context.session_id, request, ended);
  // The response waits until the owning managers have been told of every deleted item.
  co_await end_items(context, std::move(ended));
  co_return response;
}

TransferSubscriptionsResponse SubscriptionService::transfer_subscriptions(
    const RequestContext&, const TransferSubscriptionsRequest&) {
  TransferSubscriptionsResponse response;
  response.response_header.service_result = status::BadServiceUnsupported;
  return response;
}

asio::awaitable<CreateMonitoredItemsResponse> SubscriptionService::create_monitored_items(
    RequestContext context, CreateMonitoredItemsRequest request) {
  // The engine prepares the items and resolves each node's owner through owner_of. prepared.cut
  // counts the items refused by each limit.
  auto prepared = engine_->prepare_create(context.session_id, request,
                                          [this](const NodeId& n) { return owner_of(n); });
  // The warning comes before the early return, so refusals are reported even when no item is left
  // to create.
  warn_of_cut(prepared.cut, request.items_to_create.size());
  if (prepared.items.empty()) co_return std::move(prepared.response);

  // The owning managers create their items; no engine lock is held here.
  // Items the stack samples itself are read once instead: a node that does
  // not exist, or an attribute it does not have, creates no item (it would
  // only ever notify Bad), and the value read is the item's first.
  std::vector<std::pair<NodeManager*, CreateMonitoredItem*>> calls;
  std::vector<std::pair<NodeManager*, ReadItem*>> reads;
  std::vector<ReadItem> read_items;
  // reads keeps pointers into read_items. The reserve covers every possible read, so emplace_back
  // never reallocates and those pointers stay valid.
  read_items.reserve(prepared.items.size());
  for (auto& item : prepared.items) {
    if (!item.sampled_by_stack) {
      // This points into prepared.items, which is not resized before commit_create.
      calls.emplace_back(item.manager.get(), &item.call);
      continue;
    }
    auto& read = read_items.emplace_back();
    read.node_id = item.call.node_id;
    read.attribute_id = item.call.attribute_id;
    reads.emplace_back(item.manager.get(), &read);
  }
  try {
    // All creations finish before any read starts, and each manager's group is awaited before the
    // next one begins.
    for (auto& [manager, items] : by_manager(std::move(calls)))
      co_await server::call_manager(*manager, [&, manager = manager, &items = items] {
        return manager->create_monitored_items(context, items);
      });
    for (auto& [manager, items] : by_manager(std::move(reads)))
      co_await server::call_manager(*manager, [&, manager = manager, &items = items] {
        return manager->read(context, 0, TimestampsToReturn::Both, items);
      });
    // read_items was filled in the order the stack-sampled items appear in prepared.items, so a
    // running index pairs each read with its item.
    std::size_t next_read = 0;
    for (auto& item : prepared.items) {
      if (!item.sampled_by_stack) continue;
      auto& read = read_items[next_read++];
      const auto status = read.result.status_or_good();
      // Only these two statuses refuse the item. Any other result, good or bad, becomes the item's
      // initial value.
      if (status == status::BadNodeIdUnknown || status == status::BadAttributeIdInvalid) {
        item.call.status = status;
      } else {
        item.call.initial_value = std::move(read.result);
      }
    }
  } catch (...) {
    // If a manager call or read throws, the engine is told the prepared items were abandoned
    // before the exception goes on, and no commit happens.
    engine_->create_abandoned(prepared.items);
    throw;
  }

  std::vector<EndedItem> ended;
  // commit_create completes the response and may report items that ended. Their managers are told
  // before the response is returned.
  engine_->commit_create(context.session_id, request.subscription_id, request.timestamps_to_return,
                         prepared.items, prepared.response, ended);
  co_await end_items(context, std::move(ended));
  co_return std::move(prepared.response);
}

asio::awaitable<ModifyMonitoredItemsResponse> SubscriptionService::modify_monitored_items(
    RequestContext context, ModifyMonitoredItemsRequest request) {
  std::vector<EndedItem> targets;
  std::vector<double> intervals;
  // targets and intervals come back index for index. items is sized once, so the pointers taken
  // into it stay valid.
  auto response = engine_->modify_items(context.session_id, request, targets, intervals);
  std::vector<ModifyMonitoredItem> items(targets.size());
  std::vector<std::pair<NodeManager*, ModifyMonitoredItem*>> calls;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    items[i] = ModifyMonitoredItem{targets[i].ref.node_id, targets[i].ref.attribute_id,
                                   targets[i].ref.handle, intervals[i]};
    calls.emplace_back(targets[i].manager.get(), &items[i]);
  }
  for (auto& [manager, group] : by_manager(std::move(calls)))
    co_await server::call_manager(*manager, [&, manager = manager, &group = group] {
      return manager->modify_monitored_items(context, group);
    });
  co_return response;
}

asio::awaitable<SetMonitoringModeResponse> SubscriptionService::set_monitoring_mode(
    RequestContext context, SetMonitoringModeRequest request) {
  std::vector<EndedItem> targets;
  auto response = engine_->set_monitoring_mode(context.session_id, request, targets);
  std::vector<std::pair<NodeManager*, MonitoredItemRef*>> calls;
  // The pointers go into targets, which is not resized afterwards. Every group gets the request's
  // single monitoring mode.
  for (auto& t : targets) calls.emplace_back(t.manager.get(), &t.ref);
  for (auto& [manager, group] : by_manager(std::move(calls)))
    co_await server::call_manager(*manager, [&, manager = manager, &group = group] {
      return manager->set_monitoring_mode(context, request.monitoring_mode, group);
    });
  co_return response;
}

SetTriggeringResponse SubscriptionService::set_triggering(const RequestContext& context,
                                                          const SetTriggeringRequest& request) {
  return engine_->set_triggering(context.session_id, request);
}

asio::awaitable<DeleteMonitoredItemsResponse> SubscriptionService::delete_monitored_items(
    RequestContext context, DeleteMonitoredItemsRequest request) {
  std::vector<EndedItem> ended;
  auto response = engine_->delete_items(context.session_id, request, ended);
  co_await end_items(context, std::move(ended));
  co_return response;
}

void SubscriptionService::publish(const RequestContext& context, const PublishRequest& request,
                                  Responder respond, std::size_t max_response_size) {
  // Nothing is returned here, because respond is moved into the engine, which answers through it
  // later.
  engine_->publish(context.session_id, request, std::move(respond), Clock::now(),
                   max_response_size);
}

RepublishResponse SubscriptionService::republish(const RequestContext& context,
                                                 const RepublishRequest& request) {
  return engine_->republish(context.session_id, request);
}

asio::awaitable<void> SubscriptionService::close_session(RequestContext context) {
  co_await end_items(context, engine_->close_session(context.session_id));
}

asio::awaitable<void> SubscriptionService::close_sessions_except(RequestContext context,
                                                                 std::vector<std::uint32_t> live,
                                                                 std::uint32_t below) {
  co_await end_items(context, engine_->close_sessions_except(live, below));
}

asio::awaitable<void> SubscriptionService::shutdown(RequestContext context) {
  co_await end_items(context, engine_->shutdown());
}

asio::awaitable<Clock::time_point> SubscriptionService::tick(RequestContext context,
                                                             Clock::time_point now) {
  // Nodes of the stack's own managers are sampled through their read.
  const auto due = engine_->due_samples(now);
  // reads is sized to due, so reads[i] belongs to due[i].
  if (!due.empty()) {
    std::vector<ReadItem> reads(due.size());
    std::vector<std::pair<NodeManager*, ReadItem*>> calls;
    for (std::size_t i = 0; i < due.size(); ++i) {
      reads[i].node_id = due[i].node_id;
      reads[i].attribute_id = due[i].attribute_id;
      const auto owner = owner_of(due[i].node_id);
      // A node that no manager claims is not read. Its sample is then the default DataValue left
      // in reads[i].result.
      if (owner.manager) calls.emplace_back(owner.manager.get(), &reads[i]);
    }
    for (auto& [manager, group] : by_manager(std::move(calls)))
      co_await server::call_manager(*manager, [&, manager = manager, &group = group] {
        return manager->read(context, 0, TimestampsToReturn::Both, group);
      });
    std::vector<std::pair<ItemHandle, DataValue>> samples;
    samples.reserve(due.size());
    for (std::size_t i = 0; i < due.size(); ++i)
      samples.emplace_back(due[i].handle, std::move(reads[i].result));
    engine_->apply_samples(samples);
  }
  std::vector<EndedItem> ended;
  // The engine returns the next time it needs to run, or nothing if it has no such time.
  auto next = engine_->tick(now, ended);
  co_await end_items(context, std::move(ended));
  // Sampled items are due at least as often as the shortest sampling
  // interval; a short bound keeps them ticking without a separate timer.
  const auto bound = now + std::chrono::milliseconds(static_cast<std::int64_t>(
                               engine_->limits().min_sampling_interval_ms));
  // For example, with a minimum sampling interval of 100 ms, an engine time of now+500 ms gives
  // now+100 ms, and so does no engine time. Fractional milliseconds are truncated.
  co_return next ? std::min(*next, bound) : bound;
}

asio::awaitable<void> SubscriptionService::run_clock(RequestContext context,
                                                     std::function<bool()> stopped) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // stopped is checked only between ticks, after the timer wakes.
  while (!stopped()) {
    const auto next = co_await tick(context, Clock::now());
    timer.expires_at(next);
    std::error_code ec;
    // A wait error such as cancellation lands in ec instead of throwing, so the loop goes back to
    // check stopped.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> SubscriptionService::end_items(const RequestContext& context,
                                                     std::vector<EndedItem> ended) {
  // With nothing ended, no manager is called.
  if (ended.empty()) co_return;
  std::vector<std::pair<NodeManager*, MonitoredItemRef*>> calls;
  for (auto& e : ended) calls.emplace_back(e.manager.get(), &e.ref);
  for (auto& [manager, group] : by_manager(std::move(calls)))
    co_await server::call_manager(*manager, [&, manager = manager, &group = group] {
      return manager->delete_monitored_items(context, group);
    });
}

}  // namespace opcua::subscription
