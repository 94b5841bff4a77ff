#pragma once

// Browse across node managers: every manager is offered each node in order,
// references to nodes of other managers are completed through
// `describe_external_nodes`, and a node that fills up keeps a per-manager
// continuation state, so that BrowseNext resumes manager by manager without
// losing or repeating a reference.

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "opcua/node_manager.h"

namespace opcua::server {

using ManagerList = std::vector<std::shared_ptr<NodeManager>>;

struct BrowseRequestNode {
  NodeId node_id;
  BrowseDirection direction = BrowseDirection::Forward;
  NodeId reference_type;
  bool include_subtypes = true;
  std::uint32_t node_class_mask = 0;
  std::uint32_t result_mask = browse_result_mask::All;
};

// Where a node's browse stopped.
struct BrowseContinuation {
  BrowseRequestNode request;
  std::uint32_t max_references = 0;
  std::size_t manager = 0;                           // the manager to resume with
  std::unique_ptr<ContinuationPoint> manager_point;  // that manager's own state
  std::vector<BrowseReference> leftover;             // collected but not yet returned
};

struct BrowseOutcome {
  StatusCode status;
  std::vector<BrowseReference> references;
  // The encoded size of `references` when a byte budget was given (the
  // budget needs it anyway), so that the response's buffer can be sized
  // once; 0 otherwise.
  std::size_t reference_bytes = 0;
  std::unique_ptr<BrowseContinuation> continuation;  // set when more references remain
};

// The size of the ids ContinuationStore hands out.
inline constexpr std::size_t kContinuationPointSize = 8;

// One session's continuation points, identified by opaque ids. Each point
// remembers the request that made it: a request that needs a point when the
// store is full frees the oldest point of a prior request of the session, as
// OPC UA Part 4, 7.9 asks; only its own points (and those of requests that
// began after it) are never taken from under it.
class ContinuationStore {
 public:
  explicit ContinuationStore(std::size_t limit) : limit_(limit) {}

  // A new request of the session, numbered after every earlier one (the
  // client's request handle may repeat, this number never does).
  std::uint64_t begin_request();
  // Stores the state for `request` and returns its id, freeing the oldest
  // point of a prior request when the store is full; an empty ByteString
  // when every stored point belongs to this request or a later one.
  ByteString put(std::unique_ptr<BrowseContinuation> state, std::uint64_t request);
  std::unique_ptr<BrowseContinuation> take(const ByteString& id);
  void clear();
  std::size_t size() const;
  // How many points `request` may still get: the free ones and those of
  // prior requests.
  std::size_t free_for(std::uint64_t request) const;

 private:
  struct Point {
    ByteString id;
    std::uint64_t request;
    std::unique_ptr<BrowseContinuation> state;
  };
  mutable std::mutex mutex_;
  std::size_t limit_;
  std::uint64_t next_ = 1;
  std::uint64_t next_request_ = 1;
  std::vector<Point> points_;  // oldest first
};

inline constexpr std::size_t kNoByteBudget = std::numeric_limits<std::size_t>::max();

// Browses the nodes. `states` are fresh (manager 0, no point) for Browse and
// taken from the store for BrowseNext.
//
// `byte_budget` bounds the encoded size of all references returned together
// (as ReferenceDescriptions), so that the response fits the client's
// message limit. When they do not fit, the budget is shared: every node whose
// references fit an equal share gets them all, the larger ones are cut at
// that share and continue on the next page. While any reference is pending
// at least one is returned, so a client that follows continuation points
// always moves on. `free_points`, the continuation points the session has
// free, lets the nodes that will get one share the budget of those that
// will not.
asio::awaitable<std::vector<BrowseOutcome>> browse_nodes(
    const RequestContext& context, const ManagerList& managers,
    std::vector<BrowseContinuation> states, std::size_t byte_budget = kNoByteBudget,
    std::size_t free_points = std::numeric_limits<std::size_t>::max());

// The encoded size of a reference as a ReferenceDescription.
std::size_t encoded_size(const BrowseReference& reference);

// Completes references to other managers' nodes by asking each manager in
// order to describe the targets that are still undescribed.
asio::awaitable<void> describe_targets(const RequestContext& context, const ManagerList& managers,
                                       std::span<ExternalNodeRequest* const> requests);

// Blanks the fields that the result mask does not ask for.
void apply_result_mask(BrowseReference& reference, std::uint32_t result_mask);

// Walks TranslateBrowsePathsToNodeIds paths over the given managers' merged
// browse (OPC UA Part 4, 5.8.4).
asio::awaitable<void> translate_paths(const RequestContext& context, const ManagerList& managers,
                                      std::span<BrowsePathItem* const> items);

}  // namespace opcua::server
