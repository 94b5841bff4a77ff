// Browse and BrowseNext of the bridge namespace, and the DA branch listings
// behind them.

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "nodemanager/nodemanager.h"
#include "opcua/ns0_ids.h"
#include "worker/browse_path.h"

namespace korvo {

namespace {

using namespace node_ref;

// Organizes links a folder to its listed children, and inversely to its parent; HasComponent links
// the rebrowse method and the session variables.
const opcua::NodeId kOrganizes(0, opcua::ns0::Organizes);
const opcua::NodeId kHasComponent(0, opcua::ns0::HasComponent);

// How far ahead a browse call waits among its queued DA browses when the
// next answer is missing: one wake-up per run of answers, while the ones
// that have come are stored as the worker serves the rest.
constexpr std::size_t kBrowseLookAhead = 16;
// How many DA browses of a call are queued to the worker at a time.
constexpr std::size_t kBrowseRun = 16;

// The references of one node that did not fit: the rest of a DA listing (a
// shared reference to the stored listing and a position, never a copy),
// then the node's fixed references.
struct PendingReferences final : opcua::ContinuationPoint {
  // Dropped once every entry has been offered, so that later calls go straight to rest and the
  // listing can be freed.
  std::shared_ptr<const BranchListing> listing;
  // Position over branches then leaves: with 3 branches and 2 leaves, 0 to 2 are branches and 4 is
  // leaf(1).
  std::size_t next = 0;
  // Offered from the front and popped only once offered, so a Full node resumes at the same
  // reference.
  std::deque<opcua::BrowseReference> rest;
};

// Built once on first call; this order is the order the diag folder lists its variables in.
const std::vector<std::string_view>& diag_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& v : da_status_values(DaStatus{})) out.push_back(v.name);
    out.push_back("UaSessions");
    out.push_back("UaMonitoredItems");
    return out;
  }();
  return names;
}

}  // namespace

// Always returns the branch as found, but a listing only when its age is at most browse_cache_s
// seconds, where 0 counts as 1. With 30 s and a listing 31 s old, fresh is empty and callers queue
// a browse with the branch's path. The move takes from the copy in l, not from the cache.
DaNodeManager::BranchLookup DaNodeManager::look_up_branch(std::string_view branch_id) const {
  const Instant now = clock_.now();
  const auto max_age = std::chrono::seconds(std::max<std::uint64_t>(da_.browse_cache_s, 1));
  return browse_cache_->read([&](const BrowseCacheContents& c) {
    BranchLookup out;
    out.branch = c.find_branch(branch_id);
    auto l = c.listing(out.branch);
    if (l && now - l->browsed_at <= max_age) out.fresh = std::move(l->listing);
    return out;
  });
}

// With a run, the request joins that batch and goes out on its flush; without one, it is queued to
// the worker alone.
QueuedAsk<DaResult<DaBrowseResult>> DaNodeManager::queue_da_browse(std::vector<std::string> path,
                                                                   AskRun* run) const {
  const auto make = [&path](ReplySender<DaResult<DaBrowseResult>> reply) {
    return WorkerRequest::Browse{std::move(path), std::move(reply)};
  };
  if (run != nullptr) return run->queue<DaResult<DaBrowseResult>>(make);
  return queue_worker<DaResult<DaBrowseResult>>(make);
}

// Waits up to read_timeout_ms for the answer, waking on later instead when given. A good answer is
// stored under the cache's write lock and the stored listing returned. On failure, any stored
// listing is returned whatever its age, else an empty one, so the result is never null.
asio::awaitable<std::shared_ptr<const BranchListing>> DaNodeManager::await_da_browse(
    const std::string& branch_id, const BranchRef* branch, std::span<const std::string> path,
    QueuedAsk<DaResult<DaBrowseResult>>& ask, QueuedAsk<DaResult<DaBrowseResult>>* later) {
  const auto label = [&] {
    return fmt::format(
        "browse {}", branch != nullptr ? browse_path_text(branch->path()) : browse_path_text(path));
  };
  auto answer =
      co_await await_worker<DaResult<DaBrowseResult>>(label, da_.read_timeout_ms, ask, later);
  std::string failure;
  if (answer.reply && answer.reply->ok()) {
    co_return browse_cache_->write([&](BrowseCacheContents& c) {
      auto& result = answer.reply->value();
      // A known branch reuses its own link chain; otherwise the path is matched against the cache
      // or a new chain is built.
      return branch != nullptr
                 ? update_browse_cache(c, *branch, branch_id, std::move(result), clock_.now())
                 : update_browse_cache(c, branch_id, path, std::move(result), clock_.now());
    });
  }
  // A reply that is an error gives its own message; no reply at all means a time-out or no worker
  // connection.
  if (answer.reply) {
    failure = answer.reply->error().message();
  } else {
    failure =
        (answer.status == opcua::status::BadTimeout ? DaError::timeout() : DaError::not_connected())
            .message();
  }
  KORVO_WARN(kNodeManagerTarget, "DA browse of '{}' failed: {}", branch_id, failure);
  auto stale = browse_cache_->read([&](const BrowseCacheContents& c) {
    auto l = c.listing(branch_id);
    return l ? l->listing : nullptr;
  });
  // Empty so that callers can offer from it without a null check.
  if (!stale) stale = std::make_shared<const BranchListing>();
  co_return stale;
}

// Browses one branch outside a Browse call, through the cache and an unbatched request.
asio::awaitable<std::shared_ptr<const BranchListing>> DaNodeManager::browse_da_branch(
    std::string branch_id, std::vector<std::string> path) {
  if (auto cached = look_up_branch(branch_id).fresh) co_return cached;
  auto ask = queue_da_browse(path);
  co_return co_await await_da_browse(branch_id, nullptr, path, ask);
}

namespace {

// Offers the pending references in order; false when they have all been
// offered (added or filtered out).
bool offer_pending(const DaNodeManager& m, opcua::BrowseNode& node, const opcua::TypeTree& types,
                   PendingReferences& p) {
  // Branches are offered as folders, then leaves as variables, all by forward Organizes.
  if (p.listing) {
    const std::size_t branches = p.listing->branch_count();
    const std::size_t total = branches + p.listing->leaf_count();
    while (p.next < total) {
      const auto e =
          p.next < branches ? p.listing->branch(p.next) : p.listing->leaf(p.next - branches);
      auto d = p.next < branches ? m.folder_description(e.item_id, e.name)
                                 : m.variable_description(e.item_id, e.name);
      // On Full, next is not advanced: the same entry is offered first by the next BrowseNext.
      if (node.offer(std::move(d).reference(kOrganizes, true), types) ==
          opcua::BrowseNode::Offer::Full) {
        return true;
      }
      ++p.next;
    }
    p.listing.reset();
  }
  // The fixed references come after the whole listing.
  while (!p.rest.empty()) {
    if (node.offer(p.rest.front(), types) == opcua::BrowseNode::Offer::Full) return true;
    p.rest.pop_front();
  }
  return false;
}

}  // namespace

asio::awaitable<void> DaNodeManager::browse(const opcua::RequestContext& context,
                                            std::span<opcua::BrowseNode* const> nodes) {
  // Each node's id is parsed into one NodeRef, refs[i] for nodes[i].
  note_session_activity(context);
  std::vector<const opcua::NodeId*> ids;
  ids.reserve(nodes.size());
  for (auto* node : nodes) ids.push_back(&node->node_id());
  std::vector<NodeRef> refs;
  parse_node_ids(ids, refs);

  // First the continuation points, and the DA branches: those without a
  // fresh listing are queued to the worker together, one request per
  // branch in node order, so that it answers them back to back; they are
  // awaited in node order below, each with its time-out from its queueing.
  struct DaBrowse {
    std::string branch_id;
    BranchRef branch;  // as found: the path asked with, where the answer goes
    QueuedAsk<DaResult<DaBrowseResult>> ask;
    std::shared_ptr<const BranchListing> listing;  // once answered
  };
  std::vector<DaBrowse> da_browses;
  da_browses.reserve(nodes.size());
  // By the cache's text of the id: equal ids share it, and a pointer
  // hashes for nothing.
  std::unordered_map<const CacheText*, std::size_t> asked;  // to index + 1
  // A fresh listing found for node i; left null when a DA browse is queued for it.
  std::vector<std::shared_ptr<const BranchListing>> listings(nodes.size());
  std::vector<std::size_t> da_browse_of(nodes.size(), 0);  // index + 1 into da_browses
  std::vector<bool> continued(nodes.size(), false);
  // Sends the queued browses kBrowseRun at a time.
  AskRun run(requests_, kBrowseRun);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    opcua::BrowseNode& node = *nodes[i];
    if (auto input = node.take_input_continuation_point()) {
      // Only points made by this function carry on; any other is dropped and the node browsed from
      // the start.
      if (auto* pending = dynamic_cast<PendingReferences*>(input.get())) {
        bool more = false;
        {
          // Shared lock on the type tree while offers check reference types against it.
          std::shared_lock lock(context.type_tree().mutex());
          more = offer_pending(*this, node, context.type_tree(), *pending);
        }
        if (more) {
          node.set_next_continuation_point(std::move(input));
        }
        // Good even when more remains: the next continuation point carries the rest.
        node.set_status(opcua::status::Good);
        continued[i] = true;
        continue;
      }
      // Another manager's point: browse the node anew.
    }
    const NodeRef& ref = refs[i];
    // Only the DA root and DA branches need a listing; the other kinds are handled in the second
    // loop alone.
    if (!std::holds_alternative<Root>(ref) && !std::holds_alternative<DaBranch>(ref)) continue;
    std::string branch_id;
    // The root keeps the empty id, which the cache takes as its root.
    if (const auto* b = std::get_if<DaBranch>(&ref)) branch_id = b->item_id;
    auto found = look_up_branch(branch_id);
    // A fresh listing needs no request.
    if ((listings[i] = std::move(found.fresh))) continue;
    // A branch named twice in the call is asked for once.
    const CacheText* key = found.branch.key();
    // A null key (an id the cache has never seen) is not shared, so such a branch named twice is
    // asked for twice.
    if (const auto same = asked.find(key); key != nullptr && same != asked.end()) {
      da_browse_of[i] = same->second;
      continue;
    }
    // The branch's stored path, so the worker browses it by the names it was found under.
    auto ask = queue_da_browse(found.branch.path(), &run);
    da_browses.push_back({std::move(branch_id), found.branch, std::move(ask), nullptr});
    // Stored as index + 1 so that 0 keeps meaning no DA browse.
    da_browse_of[i] = da_browses.size();
    if (key != nullptr) asked.emplace(key, da_browses.size());
  }
  // Sends what is left of the last batch before anything is awaited.
  run.flush();

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (continued[i]) continue;
    opcua::BrowseNode& node = *nodes[i];
    const NodeRef& ref = refs[i];
    // Unparsed ids are left with whatever status the node has.
    if (std::holds_alternative<Unknown>(ref)) continue;

    auto pending = std::make_unique<PendingReferences>();
    std::optional<opcua::NodeId> type_definition;
    // The parent link goes into rest, after the forward references.
    const auto inverse_to = [&](const NodeDescription& d) {
      pending->rest.push_back(d.reference(kOrganizes, false));
    };
    const auto folder = [&](std::string_view id, std::string_view name) {
      return folder_description(id, name);
    };
    const opcua::NodeId folder_type(0, opcua::ns0::FolderType);
    const opcua::NodeId variable_type(0, opcua::ns0::BaseDataVariableType);

    // The Objects folder gets only its forward link to the DA root.
    if (std::holds_alternative<ObjectsFolder>(ref)) {
      pending->rest.push_back(folder(kRootId, root_name_).reference(kOrganizes, true));
    } else if (std::holds_alternative<Root>(ref) || std::holds_alternative<DaBranch>(ref)) {
      if (da_browse_of[i] != 0) {
        const std::size_t j = da_browse_of[i] - 1;
        DaBrowse& d = da_browses[j];
        if (!d.listing) {
          // While this answer is missing, wake for a later one: the answers
          // in between come with it.
          auto& later = da_browses[std::min(j + kBrowseLookAhead, da_browses.size() - 1)].ask;
          d.listing = co_await await_da_browse(d.branch_id, &d.branch, {}, d.ask,
                                               &later == &d.ask ? nullptr : &later);
        }
        // Nodes that name the same branch share one listing.
        pending->listing = d.listing;
      } else {
        pending->listing = std::move(listings[i]);
      }
      // The root also organizes the alias and diag folders when present, and its parent is the
      // Objects folder.
      if (std::holds_alternative<Root>(ref)) {
        if (!aliases_->aliases.empty()) {
          pending->rest.push_back(
              folder(kAliasRootId, aliases_->root_name).reference(kOrganizes, true));
        }
        if (diagnostics_)
          pending->rest.push_back(folder(kDiagId, "_korvo").reference(kOrganizes, true));
        NodeDescription objects{opcua::NodeId(0, opcua::ns0::ObjectsFolder),
                                opcua::QualifiedName(0, "Objects"), opcua::LocalizedText("Objects"),
                                opcua::NodeClass::Object, opcua::ExpandedNodeId(folder_type)};
        inverse_to(objects);
      } else {
        inverse_to(folder(kRootId, root_name_));
      }
      type_definition = folder_type;
    } else if (std::holds_alternative<DiagFolder>(ref)) {
      // Diag variables, then the Sessions folder, then the rebrowse method by HasComponent.
      for (const auto name : diag_names()) {
        pending->rest.push_back(
            variable_description(diag_variable_id(name), name).reference(kOrganizes, true));
      }
      pending->rest.push_back(folder(kSessionsId, "Sessions").reference(kOrganizes, true));
      pending->rest.push_back(rebrowse_description().reference(kHasComponent, true));
      inverse_to(folder(kRootId, root_name_));
      type_definition = folder_type;
    } else if (std::holds_alternative<SessionsFolder>(ref)) {
      // A session without a description is left out.
      for (const auto id : session_ids()) {
        if (auto d = session_folder_description(id)) {
          pending->rest.push_back(d->reference(kOrganizes, true));
        }
      }
      inverse_to(folder(kDiagId, "_korvo"));
      type_definition = folder_type;
    } else if (const auto* s = std::get_if<SessionFolder>(&ref)) {
      // A session that is gone answers BadNodeIdUnknown with no references.
      if (!session_names(s->session_id)) {
        node.set_status(opcua::status::BadNodeIdUnknown);
        continue;
      }
      for (const auto field : kSessionVariables) {
        pending->rest.push_back(
            variable_description(session_variable_id(s->session_id, field), field)
                .reference(kHasComponent, true));
      }
      inverse_to(folder(kSessionsId, "Sessions"));
      type_definition = opcua::NodeId(0, opcua::ns0::BaseObjectType);
    } else if (const auto* f = std::get_if<node_ref::AliasFolder>(&ref)) {
      for (const auto& child : list_alias_children(*aliases_, f->node_id)) {
        pending->rest.push_back((child.is_folder
                                     ? folder(child.node_id, child.display_name)
                                     : variable_description(child.node_id, child.display_name))
                                    .reference(kOrganizes, true));
      }
      // No parent means a top alias folder, under the DA root; a parent not found by name is given
      // an empty name.
      const auto parent = alias_parent(*aliases_, f->node_id);
      if (!parent) {
        inverse_to(folder(kRootId, root_name_));
      } else if (*parent == kAliasRootId) {
        inverse_to(folder(kAliasRootId, aliases_->root_name));
      } else {
        const auto* name = alias_folder_name(*aliases_, *parent);
        inverse_to(folder(*parent, name != nullptr ? *name : std::string()));
      }
      type_definition = folder_type;
    } else if (std::holds_alternative<RebrowseMethod>(ref)) {
      // No references.
    } else {
      // The variables: only their type definition.
      type_definition = variable_type;
    }

    if (!std::holds_alternative<ObjectsFolder>(ref)) node.set_status(opcua::status::Good);
    // Taken only after the awaits above, and held until this node's offers end.
    std::shared_lock lock(context.type_tree().mutex());
    const auto& types = context.type_tree();
    // Before the references, so that it counts against the node's room.
    if (type_definition) add_type_definition_reference(node, types, *type_definition);
    // Room for what may be added, at once, and for the type definition that
    // the stack appends: a large listing would otherwise grow the vector
    // step by step, moving what it holds each time. Only for what the
    // filters let through: an Inverse browse of a huge branch adds one.
    std::size_t offered = pending->rest.size();
    if (pending->listing && node.direction() != opcua::BrowseDirection::Inverse &&
        node.admits_reference_type(kOrganizes, types)) {
      const std::uint32_t mask = node.node_class_mask();
      const auto admits = [mask](opcua::NodeClass c) {
        return mask == 0 || (mask & static_cast<std::uint32_t>(c)) != 0;
      };
      if (admits(opcua::NodeClass::Object)) offered += pending->listing->branch_count();
      if (admits(opcua::NodeClass::Variable)) offered += pending->listing->leaf_count();
    }
    if (node.max_references() != 0) {
      offered = std::min<std::size_t>(offered, node.max_references());
    }
    offered += node.pending_external();
    node.references().reserve(offered);
    // Whatever did not fit is kept with the node as its continuation point.
    if (offer_pending(*this, node, types, *pending)) {
      node.set_next_continuation_point(std::move(pending));
    }
  }
}

}  // namespace korvo

namespace korvo {

// Gives one node's browse name, display name, class and type definition; the Objects folder and
// unparsed ids give none.
std::optional<NodeDescription> DaNodeManager::describe(const NodeRef& ref) const {
  using namespace node_ref;
  struct Visit {
    const DaNodeManager& m;
    std::optional<NodeDescription> operator()(const ObjectsFolder&) const { return {}; }
    std::optional<NodeDescription> operator()(const Unknown&) const { return {}; }
    std::optional<NodeDescription> operator()(const Root&) const {
      return m.folder_description(kRootId, m.root_name_);
    }
    std::optional<NodeDescription> operator()(const DiagFolder&) const {
      return m.folder_description(kDiagId, "_korvo");
    }
    std::optional<NodeDescription> operator()(const DiagVariable& r) const {
      return m.variable_description(diag_variable_id(r.name), r.name);
    }
    std::optional<NodeDescription> operator()(const RebrowseMethod&) const {
      return m.rebrowse_description();
    }
    std::optional<NodeDescription> operator()(const SessionsFolder&) const {
      return m.folder_description(kSessionsId, "Sessions");
    }
    std::optional<NodeDescription> operator()(const SessionFolder& r) const {
      return m.session_folder_description(r.session_id);
    }
    std::optional<NodeDescription> operator()(const SessionVariable& r) const {
      return m.variable_description(session_variable_id(r.session_id, r.field), r.field);
    }
    std::optional<NodeDescription> operator()(const DaBranch& r) const {
      // A branch missing from the cache is named by its item id.
      auto name = m.browse_cache_->read([&](const BrowseCacheContents& c) {
        const CacheNode* n = c.find_node(r.item_id);
        return n == nullptr ? r.item_id : std::string(n->name());
      });
      return m.folder_description(r.item_id, name);
    }
    std::optional<NodeDescription> operator()(const DaItem& r) const {
      return m.variable_description(r.item_id, m.da_display_name(r.item_id));
    }
    std::optional<NodeDescription> operator()(const node_ref::AliasFolder& r) const {
      std::string name;
      // An alias folder missing by name gets an empty name.
      if (r.node_id == kAliasRootId) {
        name = m.aliases_->root_name;
      } else if (const auto* found = alias_folder_name(*m.aliases_, r.node_id)) {
        name = *found;
      }
      return m.folder_description(r.node_id, name);
    }
    std::optional<NodeDescription> operator()(const node_ref::AliasItem& r) const {
      return m.variable_description(r.node_id, r.alias_name);
    }
  };
  return std::visit(Visit{*this}, ref);
}

// Describes nodes that other managers reference; a request whose node gives no description is left
// unanswered.
asio::awaitable<void> DaNodeManager::describe_external_nodes(
    const opcua::RequestContext& context, std::span<opcua::ExternalNodeRequest* const> requests) {
  note_session_activity(context);
  std::vector<const opcua::NodeId*> ids;
  ids.reserve(requests.size());
  for (auto* r : requests) ids.push_back(&r->node_id);
  std::vector<NodeRef> refs;
  parse_node_ids(ids, refs);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (auto d = describe(refs[i])) {
      requests[i]->describe(std::move(d->browse_name), std::move(d->display_name), d->node_class,
                            std::move(d->type_definition));
    }
  }
  co_return;
}

}  // namespace korvo
