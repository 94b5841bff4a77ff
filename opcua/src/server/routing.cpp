/*
 * Routes read, write, register and call items to their node managers: the first manager in list
 * order whose is_own_node claims an item takes it, and items nobody claims keep their status. Each
 * manager's batch goes through call_manager, so a blocking manager runs on the shared pool while
 * the request waits on its loop. BlockingCalls counts those operations so that a loop is not freed
 * under them. A read can skip suspension through read_at_once when one non-blocking manager owns
 * every item; otherwise that sole owner is handed to route_read, and finish_read settles the
 * timestamps.
 */
#include "server/routing.h"

#include <exception>

#include "opcua/status_codes.h"
#include "server/manager_call.h"

namespace opcua::server {
namespace {

// Groups items by the first manager that claims `key(item)`.
template <class Item, class Key>
std::vector<std::vector<Item*>> by_owner(const ManagerList& managers, std::span<Item> items,
                                         Key key) {
  // One group per manager, indexed like `managers`; an item nobody claims lands in no group.
  std::vector<std::vector<Item*>> groups(managers.size());
  for (auto& item : items) {
    for (std::size_t m = 0; m < managers.size(); ++m) {
      if (managers[m]->is_own_node(key(item))) {
        groups[m].push_back(&item);
        // The first claimant wins, even when a later manager would also claim the item.
        break;
      }
    }
  }
  return groups;
}

// What a read of items nobody owns awaits.
asio::awaitable<void> nothing() {
  co_return;
}

}  // namespace

asio::thread_pool& blocking_pool() {
  // Four threads, made on the first call and shared by every loop.
  static asio::thread_pool pool(4);
  return pool;
}

void BlockingCalls::begin() {
  std::lock_guard lock(mutex_);
  ++in_flight_;
}

void BlockingCalls::end() {
  // Notified under the lock: the waiter frees this (with the loop) as soon
  // as it sees none left.
  std::lock_guard lock(mutex_);
  if (--in_flight_ == 0) ended_.notify_all();
}

std::size_t BlockingCalls::in_flight() {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void BlockingCalls::wait_until_none() {
  std::unique_lock lock(mutex_);
  // The predicate also returns at once when nothing is in flight and guards against spurious
  // wakeups.
  ended_.wait(lock, [this] { return in_flight_ == 0; });
}

asio::awaitable<void> call_blocking(asio::awaitable<void> operation) {
  // The BlockingCalls service of the loop this request runs on, made on first use.
  auto& calls = asio::use_service<BlockingCalls>(
      asio::query(co_await asio::this_coro::executor, asio::execution::context));
  std::exception_ptr failed;
  // Not co_spawn's own completion on the loop: the pool's frame would hold
  // the loop's work (and touch the loop) after the request resumed there.
  // Here the pool only posts the request back, then counts the operation
  // done.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&calls, &failed, &operation](auto resume) {
        // Counted before the spawn, so the count cannot reach zero while the operation is still
        // queued on the pool.
        calls.begin();
        asio::co_spawn(blocking_pool(), std::move(operation),
                       [&calls, &failed, resume = std::move(resume)](std::exception_ptr e) mutable {
                         // `failed` is set before the post, so the loop sees it once it resumes.
                         // end() comes last because the loop may be freed as soon as the count
                         // reaches zero.
                         failed = std::move(e);
                         asio::post(std::move(resume));
                         calls.end();
                       });
      },
      asio::use_awaitable);
  // An exception thrown on the pool is rethrown here, on the loop, in the request's coroutine.
  if (failed) std::rethrow_exception(failed);
}

// Both, and any other value, keep all four timestamp fields.
void apply_timestamps(DataValue& value, TimestampsToReturn timestamps) {
  switch (timestamps) {
    case TimestampsToReturn::Source:
      value.server_timestamp.reset();
      value.server_picoseconds.reset();
      break;
    case TimestampsToReturn::Server:
      value.source_timestamp.reset();
      value.source_picoseconds.reset();
      break;
    case TimestampsToReturn::Neither:
      value.server_timestamp.reset();
      value.server_picoseconds.reset();
      value.source_timestamp.reset();
      value.source_picoseconds.reset();
      break;
    default:
      break;
  }
}

// `item` is a reference to the caller's pointer, because the one-element span points at it; that
// pointer must outlive the returned awaitable.
asio::awaitable<void> route_read_one(const ManagerList& managers, const RequestContext& context,
                                     double max_age, TimestampsToReturn timestamps,
                                     ReadItem* const& item) {
  for (const auto& manager : managers) {
    if (!manager->is_own_node(item->node_id)) continue;
    return call_manager(*manager, [&] {
      return manager->read(context, max_age, timestamps, std::span<ReadItem* const>(&item, 1));
    });
  }
  return nothing();
}

// Returns true when the read needs no awaiting, that is, when it is finished or no item has an
// owner. Example: A and B owned by M1, C unowned. Then owned is [A, B]. If M1 may block, sole
// becomes {M1, [A, B]} and the result is false. Items owned by two managers return false without
// filling sole.
bool read_at_once(const ManagerList& managers, const RequestContext& context, double max_age,
                  TimestampsToReturn timestamps, std::span<ReadItem> items, SoleOwner* sole) {
  const auto owner_of = [&](const ReadItem& item) -> NodeManager* {
    for (const auto& manager : managers) {
      if (manager->is_own_node(item.node_id)) return manager.get();
    }
    return nullptr;
  };
  // A single item never fills `sole`: on false, the caller goes through route_read over all
  // managers.
  if (items.size() == 1) {
    auto* owner = owner_of(items[0]);
    if (!owner) return true;  // it keeps its status
    ReadItem* const item = &items[0];
    return !owner->may_block() &&
           owner->read_at_once(context, max_age, timestamps, std::span<ReadItem* const>(&item, 1));
  }
  NodeManager* owner = nullptr;
  std::vector<ReadItem*> owned;
  owned.reserve(items.size());
  for (auto& item : items) {
    auto* m = owner_of(item);
    if (!m) continue;
    if (owner && m != owner) return false;
    owner = m;
    owned.push_back(&item);
  }
  if (!owner) return true;
  if (!owner->may_block() && owner->read_at_once(context, max_age, timestamps, owned)) return true;
  if (sole) {
    sole->manager = owner;
    sole->items = std::move(owned);
  }
  return false;
}

// `sole` is captured by reference and must stay alive until the returned awaitable completes.
asio::awaitable<void> route_read(const RequestContext& context, double max_age,
                                 TimestampsToReturn timestamps, SoleOwner& sole) {
  return call_manager(*sole.manager,
                      [&] { return sole.manager->read(context, max_age, timestamps, sole.items); });
}

asio::awaitable<void> route_read(const ManagerList& managers, const RequestContext& context,
                                 double max_age, TimestampsToReturn timestamps,
                                 std::span<ReadItem> items) {
  // The one-item path avoids by_owner's vector per manager.
  if (items.size() == 1) {
    ReadItem* const item = &items[0];
    co_await route_read_one(managers, context, max_age, timestamps, item);
    co_return;
  }
  auto groups =
      by_owner(managers, items, [](const ReadItem& i) -> const NodeId& { return i.node_id; });
  // Managers are served one after another in list order; each batch completes before the next one
  // starts.
  for (std::size_t m = 0; m < managers.size(); ++m) {
    if (groups[m].empty()) continue;
    co_await call_manager(
        *managers[m], [&] { return managers[m]->read(context, max_age, timestamps, groups[m]); });
  }
}

void finish_read(std::span<ReadItem> items, TimestampsToReturn timestamps) {
  for (auto& item : items) {
    // A server timestamp is added only for items that got a value, lack one, and asked for it.
    // apply_timestamps then strips the fields that were not asked for, including ones the manager
    // set.
    if (item.result.value && !item.result.server_timestamp &&
        (timestamps == TimestampsToReturn::Server || timestamps == TimestampsToReturn::Both)) {
      item.result.server_timestamp = DateTime::now();
    }
    apply_timestamps(item.result, timestamps);
  }
}

asio::awaitable<void> route_write(const ManagerList& managers, const RequestContext& context,
                                  std::span<WriteItem> items) {
  auto groups =
      by_owner(managers, items, [](const WriteItem& i) -> const NodeId& { return i.node_id; });
  for (std::size_t m = 0; m < managers.size(); ++m) {
    if (groups[m].empty()) continue;
    co_await call_manager(*managers[m], [&] { return managers[m]->write(context, groups[m]); });
  }
}

asio::awaitable<void> route_register(const ManagerList& managers, const RequestContext& context,
                                     std::span<RegisterNodeItem> items) {
  // Nodes nobody owns are registered under their own id as well: the
  // service must not fail for them (OPC UA Part 4, 5.8.5).
  for (auto& item : items) item.registered_id = item.node_id;
  // An owning manager may replace the id set above; the items of other managers keep it.
  auto groups = by_owner(managers, items,
                         [](const RegisterNodeItem& i) -> const NodeId& { return i.node_id; });
  for (std::size_t m = 0; m < managers.size(); ++m) {
    if (groups[m].empty()) continue;
    co_await call_manager(*managers[m],
                          [&] { return managers[m]->register_nodes(context, groups[m]); });
  }
}

asio::awaitable<void> route_call(const ManagerList& managers, const RequestContext& context,
                                 std::span<CallItem> items) {
  // By the method's namespace: a method may be called on an object of
  // another namespace.
  auto groups =
      by_owner(managers, items, [](const CallItem& i) -> const NodeId& { return i.method_id; });
  for (std::size_t m = 0; m < managers.size(); ++m) {
    if (groups[m].empty()) continue;
    co_await call_manager(*managers[m], [&] { return managers[m]->call(context, groups[m]); });
  }
}

}  // namespace opcua::server
