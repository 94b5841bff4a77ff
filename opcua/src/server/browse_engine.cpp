#include "server/browse_engine.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "opcua/ns0_ids.h"
#include "opcua/status_codes.h"
#include "server/manager_call.h"

namespace opcua::server {

std::uint64_t ContinuationStore::begin_request() {
  std::lock_guard lock(mutex_);
  return next_request_++;
}

ByteString ContinuationStore::put(std::unique_ptr<BrowseContinuation> state,
                                  std::uint64_t request) {
  // A freed point's state (a manager's listing, say) is released after the
  // lock, as that of a point taken.
  std::unique_ptr<BrowseContinuation> freed;
  std::lock_guard lock(mutex_);
  if (points_.size() >= limit_) {
    const auto prior = std::find_if(points_.begin(), points_.end(),
                                    [&](const Point& p) { return p.request < request; });
    if (prior == points_.end()) return ByteString();
    freed = std::move(prior->state);
    points_.erase(prior);
  }
  const auto n = next_++;
  static_assert(sizeof n == kContinuationPointSize);
  std::vector<std::uint8_t> id(kContinuationPointSize);
  std::memcpy(id.data(), &n, kContinuationPointSize);
  ByteString key(std::move(id));
  points_.push_back(Point{key, request, std::move(state)});
  return key;
}

std::unique_ptr<BrowseContinuation> ContinuationStore::take(const ByteString& id) {
  std::lock_guard lock(mutex_);
  for (auto it = points_.begin(); it != points_.end(); ++it) {
    if (it->id == id) {
      auto state = std::move(it->state);
      points_.erase(it);
      return state;
    }
  }
  return nullptr;
}

void ContinuationStore::clear() {
  std::vector<Point> points;
  std::lock_guard lock(mutex_);
  points.swap(points_);
}

std::size_t ContinuationStore::size() const {
  std::lock_guard lock(mutex_);
  return points_.size();
}

std::size_t ContinuationStore::free_for(std::uint64_t request) const {
  std::lock_guard lock(mutex_);
  const auto kept = static_cast<std::size_t>(std::count_if(
      points_.begin(), points_.end(), [&](const Point& p) { return p.request >= request; }));
  return kept < limit_ ? limit_ - kept : 0;
}

void apply_result_mask(BrowseReference& r, std::uint32_t mask) {
  namespace bits = browse_result_mask;
  if (!(mask & bits::ReferenceTypeId)) r.reference_type = NodeId();
  if (!(mask & bits::IsForward)) r.is_forward = false;
  if (!(mask & bits::NodeClass)) r.node_class = NodeClass::Unspecified;
  if (!(mask & bits::BrowseName)) r.browse_name = QualifiedName();
  if (!(mask & bits::DisplayName)) r.display_name = LocalizedText();
  if (!(mask & bits::TypeDefinition)) r.type_definition = ExpandedNodeId();
}

namespace {

std::size_t text_size(const String& s) {
  return 4 + s.size();
}

std::size_t node_id_size(const NodeId& id) {
  const std::size_t ns = id.namespace_index();
  switch (id.id_type()) {
    case IdType::Numeric:
      if (ns == 0 && id.numeric() <= 0xFF) return 2;
      if (ns <= 0xFF && id.numeric() <= 0xFFFF) return 4;
      return 7;
    case IdType::String:
      return 3 + text_size(id.string());
    case IdType::Guid:
      return 3 + 16;
    case IdType::Opaque:
      return 3 + 4 + id.opaque().size();
  }
  return 7;
}

std::size_t node_id_size(const ExpandedNodeId& id) {
  std::size_t n = node_id_size(id.node_id());
  if (!id.namespace_uri().is_null()) n += text_size(id.namespace_uri());
  if (id.server_index() != 0) n += 4;
  return n;
}

}  // namespace

std::size_t encoded_size(const BrowseReference& r) {
  std::size_t n = node_id_size(r.reference_type) + 1 + node_id_size(r.target);
  n += 2 + text_size(r.browse_name.name);
  n += 1;
  if (!r.display_name.locale.is_null()) n += text_size(r.display_name.locale);
  if (!r.display_name.text.is_null()) n += text_size(r.display_name.text);
  return n + 4 + node_id_size(r.type_definition);
}

asio::awaitable<void> describe_targets(const RequestContext& context, const ManagerList& managers,
                                       std::span<ExternalNodeRequest* const> requests) {
  std::vector<ExternalNodeRequest*> open(requests.begin(), requests.end());
  for (const auto& manager : managers) {
    if (open.empty()) break;
    co_await call_manager(*manager,
                          [&] { return manager->describe_external_nodes(context, open); });
    std::erase_if(open, [](const ExternalNodeRequest* r) { return r->described; });
  }
}

namespace {

constexpr std::uint32_t kBadNodeIdUnknown = 0x80340000u;

struct Work {
  BrowseContinuation state;
  BrowseOutcome outcome;
  bool done = false;
  std::uint32_t room() const {
    if (state.max_references == 0) return 0;
    const auto used = static_cast<std::uint32_t>(outcome.references.size());
    return used >= state.max_references ? 0 : state.max_references - used;
  }
  bool full() const {
    return state.max_references != 0 && outcome.references.size() >= state.max_references;
  }
};

// Moves the references left over from an earlier answer to the front of
// this one: no more than the page's maximum, and none beyond the first that
// crosses the byte budget (the rest could not go out anyway).
void take_leftover(Work& w, std::size_t byte_budget) {
  auto& left = w.state.leftover;
  std::size_t n = left.size();
  if (w.state.max_references != 0) n = std::min<std::size_t>(n, w.state.max_references);
  if (byte_budget != kNoByteBudget) {
    std::size_t bytes = 0;
    std::size_t k = 0;
    while (k < n && bytes <= byte_budget) bytes += encoded_size(left[k++]);
    n = k;
  }
  const auto end = left.begin() + static_cast<std::ptrdiff_t>(n);
  w.outcome.references.insert(w.outcome.references.end(), std::make_move_iterator(left.begin()),
                              std::make_move_iterator(end));
  left.erase(left.begin(), end);
}

// The largest share of the byte budget such that the counted nodes under
// it, whole, and the others at the share fit the budget together; the
// maximum when all of them fit whole.
std::size_t share_of(const std::vector<std::size_t>& totals, const std::vector<bool>& counted,
                     std::size_t byte_budget) {
  std::vector<std::size_t> sorted;
  for (std::size_t i = 0; i < totals.size(); ++i)
    if (counted[i]) sorted.push_back(totals[i]);
  std::sort(sorted.begin(), sorted.end());
  std::size_t remaining = byte_budget;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const auto share = remaining / (sorted.size() - k);
    if (sorted[k] > share) return share;
    remaining -= sorted[k];
  }
  return std::numeric_limits<std::size_t>::max();
}

// Shares the byte budget among the nodes' references: nodes are answered
// whole up to a common share, the larger ones are cut at it and their tail
// goes back to the front of their leftover. Answering the small nodes whole
// leaves the fewest nodes waiting on a continuation point, of which a session
// has few; the nodes that will find none free (in node order, as the points
// are handed out) are answered without references anyway, so their share
// goes to the others.
void fit_budget(std::vector<Work>& work, std::size_t byte_budget, std::size_t free_points) {
  std::vector<std::size_t> totals(work.size());
  std::size_t sum = 0;
  for (std::size_t i = 0; i < work.size(); ++i) {
    for (const auto& ref : work[i].outcome.references) totals[i] += encoded_size(ref);
    work[i].outcome.reference_bytes = totals[i];
    sum += totals[i];
  }
  if (sum <= byte_budget) return;
  std::vector<bool> counted(work.size(), true);
  auto share = share_of(totals, counted, byte_budget);
  std::size_t points = 0;
  bool refused = false;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const bool continues = work[i].done || !work[i].state.leftover.empty() || totals[i] > share;
    if (continues && ++points > free_points) {
      counted[i] = false;
      refused = true;
    }
  }
  // A larger share can only cut fewer of the counted nodes.
  if (refused) share = share_of(totals, counted, byte_budget);
  bool any_returned = false;
  Work* first_cut = nullptr;
  for (std::size_t i = 0; i < work.size(); ++i) {
    auto& refs = work[i].outcome.references;
    if (!counted[i] || totals[i] > share) {
      // A refused node keeps nothing either, should a point come free.
      std::size_t keep = 0;
      std::size_t kept_bytes = 0;
      for (; counted[i] && keep < refs.size(); ++keep) {
        const auto size = encoded_size(refs[keep]);
        if (kept_bytes + size > share) break;
        kept_bytes += size;
      }
      work[i].outcome.reference_bytes = kept_bytes;
      auto& left = work[i].state.leftover;
      const auto cut = refs.begin() + static_cast<std::ptrdiff_t>(keep);
      left.insert(left.begin(), std::make_move_iterator(cut), std::make_move_iterator(refs.end()));
      refs.erase(cut, refs.end());
      if (!first_cut && counted[i]) first_cut = &work[i];
    }
    any_returned = any_returned || !refs.empty();
  }
  if (!any_returned && first_cut) {
    // Not even one reference fits: return one all the same, so the client
    // gets either progress or a response too large for it, never an endless
    // run of empty pages.
    auto& left = first_cut->state.leftover;
    first_cut->outcome.reference_bytes = encoded_size(left.front());
    first_cut->outcome.references.push_back(std::move(left.front()));
    left.erase(left.begin());
  }
}

}  // namespace

asio::awaitable<std::vector<BrowseOutcome>> browse_nodes(const RequestContext& context,
                                                         const ManagerList& managers,
                                                         std::vector<BrowseContinuation> states,
                                                         std::size_t byte_budget,
                                                         std::size_t free_points) {
  std::vector<Work> work(states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    auto& w = work[i];
    w.state = std::move(states[i]);
    w.outcome.status = StatusCode(kBadNodeIdUnknown);
    take_leftover(w, byte_budget);
    if (w.state.manager > 0 || w.state.manager_point || !w.outcome.references.empty()) {
      // A resumed browse: the node was answered before.
      w.outcome.status = StatusCode(0);
    }
  }

  for (std::size_t m = 0; m < managers.size(); ++m) {
    std::vector<std::unique_ptr<BrowseNode>> nodes;
    std::vector<Work*> owners;
    for (auto& w : work) {
      if (w.done || w.state.manager > m) continue;
      if (w.full() || !w.state.leftover.empty()) {
        // No room left: resume with this manager next time.
        w.state.manager = m;
        w.done = true;
        continue;
      }
      const auto& r = w.state.request;
      auto node = std::make_unique<BrowseNode>(r.node_id, r.direction, r.reference_type,
                                               r.include_subtypes, r.node_class_mask, r.result_mask,
                                               w.state.max_references == 0 ? 0 : w.room());
      node->set_status(w.outcome.status);
      if (w.state.manager == m && w.state.manager_point) {
        node->set_input_continuation_point(std::move(w.state.manager_point));
      }
      nodes.push_back(std::move(node));
      owners.push_back(&w);
    }
    if (nodes.empty()) continue;
    std::vector<BrowseNode*> raw;
    for (auto& n : nodes) raw.push_back(n.get());
    co_await call_manager(*managers[m], [&] { return managers[m]->browse(context, raw); });

    // Complete the references to other managers' nodes.
    std::vector<ExternalNodeRequest> requests;
    for (auto* n : raw) {
      for (auto& [ref, open] : n->external()) {
        if (!open) continue;
        ExternalNodeRequest req;
        req.node_id = ref.target.node_id();
        requests.push_back(std::move(req));
      }
    }
    if (!requests.empty()) {
      std::vector<ExternalNodeRequest*> pointers;
      for (auto& r : requests) pointers.push_back(&r);
      co_await describe_targets(context, managers, pointers);
    }

    std::size_t next_request = 0;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      auto* n = raw[k];
      auto& w = *owners[k];
      w.outcome.status = n->status();
      if (w.outcome.references.empty()) {
        // Usually so: the manager's vector is taken whole, not grown anew.
        w.outcome.references = std::move(n->references());
      } else {
        auto& own = n->references();
        w.outcome.references.insert(w.outcome.references.end(),
                                    std::make_move_iterator(own.begin()),
                                    std::make_move_iterator(own.end()));
      }
      {
        // External references: the reference-type filter first, then the
        // node-class mask once the class is known.
        std::shared_lock lock(context.type_tree().mutex());
        for (auto& [ref, open] : n->external()) {
          if (!open) continue;
          const auto& desc = requests[next_request++];
          if (desc.described) {
            ref.browse_name = desc.browse_name;
            ref.display_name = desc.display_name;
            ref.node_class = desc.node_class;
            ref.type_definition = desc.type_definition;
          }
          if (!n->matches(ref, context.type_tree())) continue;
          w.outcome.references.push_back(std::move(ref));
        }
      }
      // The maximum holds whatever order a manager added its references
      // in: the ones beyond it come first on the next page.
      auto& refs = w.outcome.references;
      if (w.state.max_references != 0 && refs.size() > w.state.max_references) {
        const auto cut = refs.begin() + static_cast<std::ptrdiff_t>(w.state.max_references);
        w.state.leftover.insert(w.state.leftover.begin(), std::make_move_iterator(cut),
                                std::make_move_iterator(refs.end()));
        refs.erase(cut, refs.end());
      }
      if (auto point = n->take_next_continuation_point()) {
        w.state.manager = m;
        w.state.manager_point = std::move(point);
        w.done = true;
      } else if (!w.state.leftover.empty() || (w.full() && m + 1 < managers.size())) {
        w.state.manager = m + 1;
        w.done = true;
      }
    }
  }

  for (auto& w : work) {
    for (auto& ref : w.outcome.references) apply_result_mask(ref, w.state.request.result_mask);
    // Every manager has answered: only what is cut off below may remain.
    if (!w.done) w.state.manager = managers.size();
  }
  if (byte_budget != kNoByteBudget) fit_budget(work, byte_budget, free_points);

  std::vector<BrowseOutcome> out;
  out.reserve(work.size());
  for (auto& w : work) {
    if (w.done || !w.state.leftover.empty()) {
      w.outcome.continuation = std::make_unique<BrowseContinuation>(std::move(w.state));
    }
    out.push_back(std::move(w.outcome));
  }
  co_return out;
}

asio::awaitable<void> translate_paths(const RequestContext& context, const ManagerList& managers,
                                      std::span<BrowsePathItem* const> items) {
  for (auto* item : items) {
    item->targets.clear();
    if (item->path.empty()) {
      item->status = status::BadNothingToDo;
      continue;
    }
    if (std::any_of(item->path.begin(), item->path.end(),
                    [](const RelativePathStep& s) { return s.target_name.name.empty(); })) {
      item->status = status::BadBrowseNameInvalid;
      continue;
    }
    std::vector<NodeId> current{item->starting_node};
    bool start_known = false;
    for (std::size_t step = 0; step < item->path.size() && !current.empty(); ++step) {
      const auto& s = item->path[step];
      std::vector<BrowseContinuation> states;
      for (const auto& node : current) {
        BrowseContinuation c;
        c.request.node_id = node;
        c.request.direction = s.is_inverse ? BrowseDirection::Inverse : BrowseDirection::Forward;
        c.request.reference_type = s.reference_type;
        c.request.include_subtypes = s.include_subtypes;
        c.request.result_mask = browse_result_mask::BrowseName;
        states.push_back(std::move(c));
      }
      std::vector<NodeId> next;
      // A manager may still cut its answer into parts; follow them all.
      while (!states.empty()) {
        auto outcomes = co_await browse_nodes(context, managers, std::move(states));
        states.clear();
        for (auto& o : outcomes) {
          if (step == 0 && o.status.is_good()) start_known = true;
          for (const auto& ref : o.references) {
            if (ref.browse_name == s.target_name && ref.target.is_local() &&
                std::find(next.begin(), next.end(), ref.target.node_id()) == next.end()) {
              next.push_back(ref.target.node_id());
            }
          }
          if (o.continuation) states.push_back(std::move(*o.continuation));
        }
      }
      if (step == 0 && !start_known) break;
      current = std::move(next);
    }
    if (!start_known) {
      item->status = status::BadNodeIdUnknown;
      continue;
    }
    for (const auto& node : current)
      item->targets.push_back(BrowsePathTarget{ExpandedNodeId(node), 0xFFFFFFFFu});
    item->status = item->targets.empty() ? status::BadNoMatch : status::Good;
  }
}

}  // namespace opcua::server

namespace opcua {

asio::awaitable<void> translate_browse_paths_with(NodeManager& manager,
                                                  const RequestContext& context,
                                                  std::span<BrowsePathItem* const> items) {
  // A list holding only this manager; it does not own it.
  server::ManagerList one{std::shared_ptr<NodeManager>(&manager, [](NodeManager*) {})};
  co_await server::translate_paths(context, one, items);
}

}  // namespace opcua
