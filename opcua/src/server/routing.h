#pragma once

// Hands the items of a request to the node managers that serve them: by
// owner (`is_own_node`) for Read, Write, RegisterNodes and the history
// services, by the method's namespace for Call. Items nobody serves keep the
// status they were made with.

#include <span>
#include <vector>

#include "opcua/node_manager.h"
#include "server/browse_engine.h"

namespace opcua::server {

// Reads `items` from the managers that own them; the results then still
// need `finish_read`.
asio::awaitable<void> route_read(const ManagerList& managers, const RequestContext& context,
                                 double max_age, TimestampsToReturn timestamps,
                                 std::span<ReadItem> items);
// The same for one item, to be awaited at once; `item` is what its manager
// is given, kept by the caller until the read is done. Not a coroutine: the
// small Read costs no frame of its own.
asio::awaitable<void> route_read_one(const ManagerList& managers, const RequestContext& context,
                                     double max_age, TimestampsToReturn timestamps,
                                     ReadItem* const& item);
// What read_at_once found when it returned false because the one manager
// that owns every item must be awaited: that manager and its items, so that
// route_read need not ask every manager about every item again.
struct SoleOwner {
  NodeManager* manager = nullptr;  // null: not found
  std::vector<ReadItem*> items;
};
// Reads `items` when one manager, which does not block, owns all of them
// (or nobody owns them) and answers at once (`NodeManager::read_at_once`);
// false, with the items untouched, when the read must go through
// `route_read`; `sole`, when given, then says which manager that is if
// one owns them all. The results then still need `finish_read`.
bool read_at_once(const ManagerList& managers, const RequestContext& context, double max_age,
                  TimestampsToReturn timestamps, std::span<ReadItem> items,
                  SoleOwner* sole = nullptr);
// Reads the items that read_at_once left to `sole`'s manager. To be
// awaited at once; `sole` is kept by the caller until the read is done.
asio::awaitable<void> route_read(const RequestContext& context, double max_age,
                                 TimestampsToReturn timestamps, SoleOwner& sole);
// After the managers answered: a value without a server timestamp gets the
// time of the answer, and the timestamps the client did not ask for go.
void finish_read(std::span<ReadItem> items, TimestampsToReturn timestamps);
asio::awaitable<void> route_write(const ManagerList& managers, const RequestContext& context,
                                  std::span<WriteItem> items);
asio::awaitable<void> route_call(const ManagerList& managers, const RequestContext& context,
                                 std::span<CallItem> items);
asio::awaitable<void> route_register(const ManagerList& managers, const RequestContext& context,
                                     std::span<RegisterNodeItem> items);

// Removes the timestamps that the client did not ask for.
void apply_timestamps(DataValue& value, TimestampsToReturn timestamps);

}  // namespace opcua::server
